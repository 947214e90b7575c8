// The chat's own look at a granted folder: the newest entries, the start of
// a file, and the item chat_open hands to the desktop.
#include "chat_fs/chat_fs.hpp"

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "chat/chat.hpp"
#include "json/value.hpp"
#include "platform/content_type.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace tessivar::chat_fs {

namespace {

constexpr std::string_view kNotGranted = "This folder was not added to the chat.";
// As much of a file's start as GLib's guess looks at.
constexpr std::size_t kSniffBytes = 4096;

bool granted(std::string_view root) { return chat::folder_granted(Path(std::string(root))); }

// Would the desktop run it rather than open it? An execute bit, or a
// content type the desktop runs (a launcher in any letter case or under
// another name, a script, a program), judged by its name and first bytes.
bool runs_as_program(const Path& item) {
  platform::Fd fd(::open(item.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    // Unreadable here yet maybe readable to the desktop: by name alone.
    if (::stat(item.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & 0111) != 0 || platform::desktop_would_run(item.filename().native(), {});
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) != 0) return true;
  std::array<char, kSniffBytes> buf{};
  ssize_t n;
  do { n = ::read(fd.get(), buf.data(), buf.size()); } while (n < 0 && errno == EINTR);
  const std::string_view head(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  return platform::desktop_would_run(item.filename().native(), head);
}

}  // namespace

Result<std::string, std::string> desk(std::string_view root) {
  if (!granted(root)) return Err(std::string(kNotGranted));
  auto listed = platform::list_dir(Path(std::string(root)));
  if (!listed) return Err(os_error::text(listed.error()));
  std::vector<platform::DirEntry> entries;
  for (auto& e : *listed)
    if (!e.name.starts_with('.')) entries.push_back(std::move(e));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.modified_ms > b.modified_ms; });
  if (entries.size() > kDeskEntries) entries.resize(kDeskEntries);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    const bool dir = e.kind == platform::EntryKind::Folder || e.kind == platform::EntryKind::MountPoint;
    out.push_back({{"kind", dir ? "dir" : "file"},
                   {"modified", e.modified_ms},
                   {"name", utf8::make_valid(e.name)},
                   {"size", dir ? 0 : e.size}});
  }
  return json::write_compact(out);
}

Result<std::string, std::string> peek(std::string_view root, std::string_view path) {
  if (!granted(root)) return Err(std::string(kNotGranted));
  auto file = resolve(root, path);
  if (!file) return Err(std::move(file.error().message));
  // Without blocking, so a FIFO never holds the window.
  platform::Fd fd(::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err(os_error::last());
  std::array<char, kPeekBytes> buf{};
  ssize_t n;
  do { n = ::read(fd.get(), buf.data(), buf.size()); } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(os_error::last());
  std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
  if (bytes.substr(0, kPeekBinaryWindow).find('\0') != std::string_view::npos) return std::string();
  return utf8::make_valid(bytes);
}

Result<OpenItem, std::string> open_item(std::string_view root, std::string_view path, bool reveal) {
  if (!granted(root)) return Err(std::string(kNotGranted));
  auto item = resolve(root, path);
  if (!item) return Err(std::move(item.error().message));
  // A file the chat agent wrote could otherwise be started by opening it.
  const bool show_only = reveal || runs_as_program(*item);
  return OpenItem{std::move(*item), show_only};
}

}  // namespace tessivar::chat_fs
