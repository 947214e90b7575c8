// The folders granted to the chat and the files handed to it. Each set has
// its own lock and the two are never held together.
#include "chat/chat.hpp"

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "paths/compare.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace tessivar::chat {

namespace fs = std::filesystem;

namespace {

// The file is a few paths; anything larger is not ours.
constexpr std::size_t kFoldersFileLimit = 16u << 20;

// fs::path orders by components (root, then each name by its bytes), the
// order of folders.json.
struct GrantedFolders {
  std::mutex mutex;
  bool loaded = false;
  std::set<Path> folders;
};

GrantedFolders& granted() {
  static GrantedFolders slot;
  return slot;
}

struct DroppedFiles {
  std::mutex mutex;
  std::set<Path> files;
};

DroppedFiles& dropped() {
  static DroppedFiles slot;
  return slot;
}

std::optional<Path> canonical_or_none(const Path& path) {
  std::error_code ec;
  Path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

// A missing, unreadable or malformed file is an empty set.
std::set<Path> read_folders_file() {
  auto read = platform::read_regular(folders_file(), kFoldersFileLimit + 1, platform::LastLink::Follow);
  if (!read || read->bytes.size() > kFoldersFileLimit || !json::valid_utf8(read->bytes)) return {};
  auto parsed = json::parse(read->bytes);
  if (!parsed || !parsed->is_array()) return {};
  std::set<Path> folders;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    folders.insert(Path(item.get<std::string>()));
  }
  return folders;
}

// The whole set, atomically, so a torn write can never empty every grant at
// the next start. A folder whose path is not UTF-8 cannot be a JSON string:
// it stays granted for this run and is left out of the file.
void write_folders_file(const std::set<Path>& folders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& folder : folders)
    if (utf8::is_valid(folder.native())) list.push_back(folder.native());
  if (!files::create_folders(chat_dir())) return;
  (void)files::write(folders_file(), json::write_pretty(list));
}

void load_once(GrantedFolders& slot) {
  if (slot.loaded) return;
  slot.folders = read_folders_file();
  slot.loaded = true;
}

std::vector<Path> own_folders() {
  std::vector<Path> own{paths::home_root()};
  if (auto root = paths::read_location()) own.push_back(*root);
  return own;
}

}  // namespace

Path folders_file() { return chat_dir() / "folders.json"; }

bool folder_granted(const Path& path) { return granted_place(path).has_value(); }

std::optional<Path> granted_place(const Path& path) {
  auto c = canonical_or_none(path);
  if (!c) return std::nullopt;
  auto& slot = granted();
  std::lock_guard hold(slot.mutex);
  load_once(slot);
  for (const auto& folder : slot.folders)
    if (paths::lies_under(*c, folder)) return c;
  return std::nullopt;
}

Result<Path, std::string> grant_folder(const Path& path) {
  std::error_code ec;
  Path c = fs::canonical(path, ec);
  if (ec) return Err("Could not open " + utf8::path_text(path) + ": " + os_error::text(ec.value()));
  auto& slot = granted();
  std::lock_guard hold(slot.mutex);
  load_once(slot);
  if (slot.folders.insert(std::move(c)).second) write_folders_file(slot.folders);
  return path;
}

bool is_own_folder(const Path& path) {
  const Path p = canonical_or_none(path).value_or(path);
  for (const auto& own_path : own_folders()) {
    const Path own = canonical_or_none(own_path).value_or(own_path);
    if (paths::lies_under(p, own) || paths::lies_under(own, p)) return true;
  }
  return false;
}

void remember_file(const Path& path) {
  auto& slot = dropped();
  std::lock_guard hold(slot.mutex);
  slot.files.insert(path);
}

bool was_dropped(const Path& path) {
  auto& slot = dropped();
  std::lock_guard hold(slot.mutex);
  return slot.files.contains(path);
}

void reset_for_tests() {
  {
    auto& slot = granted();
    std::lock_guard hold(slot.mutex);
    slot.loaded = false;
    slot.folders.clear();
  }
  auto& slot = dropped();
  std::lock_guard hold(slot.mutex);
  slot.files.clear();
}

}  // namespace tessivar::chat
