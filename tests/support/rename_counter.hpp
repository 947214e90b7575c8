// How often a state file was written: every atomic write ends with its temp
// file renamed onto the name, so the renames into the folder under that name
// are counted, through inotify.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar::testing {

class RenameCounter {
 public:
  // The folder must exist.
  RenameCounter(const std::filesystem::path& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    // Both halves of each move: inotify merges an event with an unread one
    // just like it, so renames onto one name back to back would count once.
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVE);
  }
  ~RenameCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  RenameCounter(const RenameCounter&) = delete;
  RenameCounter& operator=(const RenameCounter&) = delete;

  // The writes since the last call; -1 when inotify could not be had.
  int take() {
    if (fd_ < 0) return -1;
    int writes = 0;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return writes;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string_view(ev->name) == name_) ++writes;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace tessivar::testing
