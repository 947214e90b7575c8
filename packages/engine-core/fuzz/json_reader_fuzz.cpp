// Feeds arbitrary bytes to the JSON reader in both reading modes and checks
// that whatever reads also writes and reads back to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/value.hpp"
#include "json_test_records.hpp"

namespace {

namespace json = tessivar::json;

// Aborts in every build, unlike assert(), so the fuzzer reports the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Reads T again from its compact, pretty and value forms and compares the compact text each gives,
// so T needs no equality operator. A failed second read aborts too.
template <class T>
void read_as(std::string_view text, const tessivar::Result<nlohmann::json, json::Error>& value) {
  auto record = json::read<T>(text);
  if (record) {
    std::string once = json::write_compact(*record);
    auto back = json::read<T>(once);
    check(back.ok() && json::write_compact(*back) == once);
    auto again = json::read<T>(json::write_pretty(*record));
    check(again.ok() && json::write_compact(*again) == once);
    auto from_value = json::read_value<T>(json::to_value(*record));
    check(from_value.ok() && json::write_compact(*from_value) == once);
  } else {
    // A failure reading text must carry a line and a message; one reading a parsed value has no
    // text to point into, so its line must be 0.
    check(record.error().line != 0 && !record.error().message.empty());
  }
  if (value) {
    auto from_value = json::read_value<T>(*value);
    if (!from_value) check(from_value.error().line == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The parsed value is also handed to read_as(), which then reads each record type from it as
  // well as from the text.
  auto value = json::parse(text);
  if (value) {
    std::string compact = json::write_compact(*value);
    auto back = json::parse(compact);
    check(back.ok() && json::write_compact(*back) == compact);
    auto pretty = json::parse(json::write_pretty(*value));
    check(pretty.ok() && json::write_compact(*pretty) == compact);
  }
  read_as<json::test::Kinds>(text, value);
  read_as<json::test::Client>(text, value);
  read_as<json::test::Choice>(text, value);
  read_as<json::test::Step>(text, value);
  read_as<std::vector<json::test::Limits>>(text, value);
  return 0;
}
