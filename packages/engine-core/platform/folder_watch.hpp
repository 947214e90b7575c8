// platform/folder_watch: whether anything in one folder changed since the
// last ask, told by one system call without looking at the folder's files
// (inotify on Linux). Entries created, written, renamed, removed or given
// new attributes count; so does losing the watch (the folder moved or went
// away, or the event queue overflowed), since nothing is vouched for then.
#pragma once

#include <filesystem>
#include <memory>
#include <span>

namespace tessivar::platform {

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // True when something changed since the watch began or the last call, and
  // on every call once the watch is lost. Never blocks.
  virtual bool changed() = 0;
  // False once the watch is lost; its holder opens a new one.
  virtual bool alive() const = 0;
};

// A watch on `folder`, or nothing when none can be had (no such folder, or
// the system's limit on watches reached).
std::unique_ptr<FolderWatch> watch_folder(const std::filesystem::path& folder);

// One watch on several folders, still one system call per ask: a change in
// any of them counts, and so does losing the watch of any. Nothing when one
// of them cannot be watched.
std::unique_ptr<FolderWatch> watch_folders(std::span<const std::filesystem::path> folders);

}  // namespace tessivar::platform
