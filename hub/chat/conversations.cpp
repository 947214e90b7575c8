// The saved conversations: one compact JSON file per chat id, kept opaque
// but for the three keys the list reads.
#include "base/ascii.hpp"
#include "chat/chat.hpp"

#include "files/state_file.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace tessivar::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLongestId = 64;

bool id_char(char c) { return ascii::is_alnum_or(c, "_-"); }

// A stored value, or nothing when the file is missing, unreadable, not
// UTF-8 or no JSON text. Reads through a non-blocking descriptor, so a FIFO
// in the folder never hangs the window.
std::optional<nlohmann::json> read_value(const Path& file) {
  auto read = platform::read_regular(file, std::numeric_limits<std::size_t>::max(), platform::LastLink::Follow);
  if (!read || !json::valid_utf8(read->bytes)) return std::nullopt;
  auto parsed = json::parse(read->bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

nlohmann::json member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nlohmann::json() : *found;
}

// The list's sort key: an integer written with digits only.
std::optional<std::uint64_t> order_key(const nlohmann::json& updated) {
  if (updated.is_number_unsigned()) return updated.get<std::uint64_t>();
  if (updated.is_number_integer() && updated.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(updated.get<std::int64_t>());
  return std::nullopt;
}

// The three keys the list reads. The record reader steps over every other
// member without building it, which keeps listing near the cost of reading
// the bytes; anything it does not take (not an object, a repeated key)
// goes through the whole parse instead.
struct Head {
  nlohmann::json id;
  nlohmann::json title;
  nlohmann::json updated_at;
};
constexpr auto json_shape(const Head*) {
  return json::record<Head>("Head", json::field("id", &Head::id, json::has_default),
                            json::field("title", &Head::title, json::has_default),
                            json::field("updatedAt", &Head::updated_at, json::has_default));
}

// The summary of a stored file, or nothing when it is unusable.
std::optional<Head> read_head(const Path& file) {
  auto read = platform::read_regular(file, std::numeric_limits<std::size_t>::max(), platform::LastLink::Follow);
  if (!read || !json::valid_utf8(read->bytes)) return std::nullopt;
  // A record also reads from an array form; only an object takes this path.
  const auto first = read->bytes.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && read->bytes[first] == '{') {
    if (auto head = json::read<Head>(read->bytes)) return std::move(*head);
  }
  auto parsed = json::parse(read->bytes);
  if (!parsed) return std::nullopt;
  return Head{member(*parsed, "id"), member(*parsed, "title"), member(*parsed, "updatedAt")};
}

Path conversation_file(std::string_view id) { return conversations_dir() / (std::string(id) + ".json"); }

}  // namespace

Result<std::string_view, std::string> check_id(std::string_view id) {
  if (id.empty() || id.size() > kLongestId || !std::all_of(id.begin(), id.end(), id_char))
    return Err(std::string("Unknown chat."));
  return id;
}

Path chat_dir() { return paths::data_dir() / "hub-chat"; }
Path conversations_dir() { return chat_dir() / "conversations"; }
Path files_dir(std::string_view id) { return chat_dir() / "files" / std::string(id); }

std::string list() {
  auto entries = platform::list_dir(conversations_dir());
  if (!entries) return "[]";
  struct Summary {
    nlohmann::json entry;
    std::optional<std::uint64_t> key;
  };
  std::vector<Summary> summaries;
  for (const auto& e : *entries) {
    if (e.name.size() <= 5 || !e.name.ends_with(".json")) continue;
    auto head = read_head(conversations_dir() / e.name);
    if (!head) continue;
    auto key = order_key(head->updated_at);
    summaries.push_back({nlohmann::json{{"id", std::move(head->id)},
                                        {"title", std::move(head->title)},
                                        {"updatedAt", std::move(head->updated_at)}},
                         key});
  }
  std::stable_sort(summaries.begin(), summaries.end(), [](const Summary& a, const Summary& b) {
    if (!b.key) return a.key.has_value();
    return a.key && *a.key > *b.key;
  });
  // The entries keep the order id, title, updatedAt; the value's own keys
  // would come out sorted, which is the same order.
  nlohmann::json out = nlohmann::json::array();
  for (auto& s : summaries) out.push_back(std::move(s.entry));
  return json::write_compact(out);
}

Result<std::string, std::string> load(std::string_view id) {
  if (auto checked = check_id(id); !checked) return Err(std::move(checked.error()));
  auto value = read_value(conversation_file(id));
  return value ? json::write_compact(*value) : std::string("null");
}

Status<std::string> save(std::string_view id, const nlohmann::json& conversation) {
  if (auto checked = check_id(id); !checked) return Err(std::move(checked.error()));
  const std::string bytes = json::write_compact(conversation);
  if (bytes.size() > kConversationLimit) return Err(std::string("This chat is too long to save. Start a new one."));
  if (auto made = files::create_folders(conversations_dir()); !made) return made;
  return files::write(conversation_file(id), bytes);
}

Status<std::string> remove(std::string_view id) {
  if (auto checked = check_id(id); !checked) return Err(std::move(checked.error()));
  std::error_code ec;
  fs::remove(conversation_file(id), ec);
  // remove_all takes links as links: what they point to stays.
  fs::remove_all(files_dir(id), ec);
  return Ok{};
}

}  // namespace tessivar::chat
