/*
 * Sorts listed records and builds folder listings from JSON files. list_folder walks a folder,
 * keeps the names that is_listed_file_name accepts, and has read_record parse each file and check
 * its id with is_listed_id. Creation records are then trimmed by shape_creation, and the collected
 * list goes through sort_by_update_time. sort_by_price stands apart and orders records the caller
 * already holds.
 */
#include "records/api/sort_orders.hpp"

#include "base/ascii.hpp"
#include "json/value.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

namespace tessivar::records::api {
namespace {

// The pointer leads into the item itself, so it holds only while that item is neither changed nor
// moved. Null stands for a missing or non-text time.
const std::string* update_time(const nlohmann::json& item) {
  if (!item.is_object()) return nullptr;
  auto it = item.find("updatedAt");
  if (it == item.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

double price(const nlohmann::json& item) {
  if (item.is_object()) {
    auto it = item.find("creditsPerUnit");
    if (it != item.end() && it->is_number()) return it->get<double>();
  }
  // The largest finite double puts unpriced items behind every lower price.
  return std::numeric_limits<double>::max();
}

// The IEEE total order as a signed integer key: -0.0 sorts before 0.0 and
// every NaN keeps a fixed place, so the sort never sees an inconsistent
// comparison.
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  // A negative double has its sign bit set, and its raw integer grows as the value falls; flipping
  // the other 63 bits reverses that. For -0.0 the raw value is the smallest int64 and the key
  // becomes -1, just below the key 0 of 0.0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

void sort_by_update_time(std::vector<nlohmann::json>& items) {
  std::stable_sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    const std::string* ta = update_time(a);
    const std::string* tb = update_time(b);
    // Two items without a time compare as equal and keep their order, which the strict ordering of
    // the sort requires.
    if (!tb) return ta != nullptr;
    if (!ta) return false;
    return *ta > *tb;  // byte order; a longer text with the same start is larger
  });
}

void sort_by_price(std::vector<nlohmann::json>& items) {
  std::stable_sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return total_order_key(price(a)) < total_order_key(price(b));
  });
}

bool is_listed_file_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // The last dot counts: "a.b.json" passes, while ".json" and "a.JSON" do not.
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

bool is_listed_id(const nlohmann::json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("id");
  if (it == record.end() || !it->is_string()) return false;
  const auto& id = it->get_ref<const std::string&>();
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return ascii::is_alnum_or(c, "-"); });
}

namespace {

std::optional<nlohmann::json> read_record(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto value = json::parse(text);
  if (!value || !is_listed_id(*value)) return std::nullopt;
  return std::move(*value);
}

// The listing shows how many versions a record has and whether it has a
// preview picture, not the versions themselves.
void shape_creation(nlohmann::json& record, const std::filesystem::path& folder) {
  auto versions = record.find("versions");
  std::size_t count = versions != record.end() && versions->is_array() ? versions->size() : 0;
  // The count is taken first, because erasing invalidates the iterator.
  if (versions != record.end()) record.erase(versions);
  // Relies on read_record having checked the id: it is text, and without dots or slashes it names
  // a file directly in the folder.
  auto preview = folder / (record["id"].get<std::string>() + ".png");
  record["versionCount"] = count;
  record["hasPreview"] = platform::is_regular_file(preview, platform::LastLink::Follow);
}

}  // namespace

std::vector<nlohmann::json> list_folder(const std::filesystem::path& folder, Listing listing) {
  std::vector<nlohmann::json> records;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened gives an empty list; an error midway ends the walk and keeps
  // what was read so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_listed_file_name(name)) continue;
    auto record = read_record(it->path());
    if (!record) continue;
    if (listing == Listing::Creations) shape_creation(*record, folder);
    records.push_back(std::move(*record));
  }
  // Directory order is unspecified, so records with equal times have no fixed order among
  // themselves.
  sort_by_update_time(records);
  return records;
}

}  // namespace tessivar::records::api
