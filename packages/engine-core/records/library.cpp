/*
 * Reads item kind words and defines the JSON conversions of the library index records.
 */
#include "records/library.hpp"

#include "json/record.hpp"

namespace tessivar::records {

Result<ItemKind, std::string> read_item_kind(std::string_view text) {
  // Wrapping the text as a JSON string reuses the word list in json_shape.
  auto kind = json::read_value<ItemKind>(nlohmann::json(std::string(text)));
  if (!kind) return Err(std::move(kind.error().message));
  return *kind;
}

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::Registered);
TESSIVAR_JSON_DEFINE(tessivar::records::Link);
TESSIVAR_JSON_DEFINE(tessivar::records::ItemKind);
TESSIVAR_JSON_DEFINE(tessivar::records::IndexFile);
