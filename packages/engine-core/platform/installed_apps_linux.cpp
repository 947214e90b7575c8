#include "platform/installed_apps.hpp"

#include "json/value.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tessivar::platform {
namespace {

// A text member with the NULs that some writers leave at the end dropped;
// nothing when the member is missing or not a text.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  while (text.ends_with('\0')) text.pop_back();
  return text;
}

// The name becomes one file name; it must not climb or descend folders.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::filesystem::path installed_entries_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (data && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : ".") / ".local" / "share";
  }
  return base / "tessivar" / "installed";
}

std::optional<InstalledEntry> read_installed_entry(std::string_view name) {
  if (!plain_file_name(name)) return std::nullopt;
  std::ifstream in(installed_entries_dir() / (std::string(name) + ".json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;

  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto location = text_member(*doc, "InstallLocation");
  if (!location) return std::nullopt;
  return InstalledEntry{std::move(*location), text_member(*doc, "DisplayVersion").value_or("")};
}

}  // namespace tessivar::platform
