#include "records/library.hpp"

namespace tessivar::records {

Result<ItemKind, std::string> read_item_kind(std::string_view text) {
  auto kind = json::read_value<ItemKind>(nlohmann::json(std::string(text)));
  if (!kind) return Err(std::move(kind.error().message));
  return *kind;
}

}  // namespace tessivar::records
