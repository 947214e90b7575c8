/*
 * Answers whether watched folders changed by draining one non-blocking inotify descriptor.
 * watch_folders registers the folders on it and hands it to an InotifyWatch, whose changed()
 * empties the queue, so each event is reported once. Losing any watch clears alive_ for good.
 */
#include "platform/folder_watch.hpp"

#include "platform/fd.hpp"

#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include <utility>

namespace tessivar::platform {
namespace {

// Opening and reading a file raise no event here, so the watcher's own
// re-reads never count as a change.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The kernel sends overflow, ignored and unmount events unasked, so kChanges need not list them.
constexpr std::uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(Fd fd) : fd_(std::move(fd)) {}

  bool changed() override {
    if (!alive_) return true;
    bool any = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        alive_ = false;  // an unreadable watch vouches for nothing
        break;
      }
      any = true;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if ((ev->mask & kLost) != 0) alive_ = false;
        // Records vary in length: ev->len counts the name after the header, padding included, and
        // is 0 for an event on the folder itself.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return any || !alive_;
  }

  bool alive() const override { return alive_; }

 private:
  Fd fd_;
  bool alive_ = true;
};

}  // namespace

std::unique_ptr<FolderWatch> watch_folder(const std::filesystem::path& folder) {
  return watch_folders(std::span<const std::filesystem::path>(&folder, 1));
}

std::unique_ptr<FolderWatch> watch_folders(std::span<const std::filesystem::path> folders) {
  Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return nullptr;
  for (const auto& folder : folders) {
    // Returning here closes the descriptor, which also drops the watches already added.
    if (::inotify_add_watch(fd.get(), folder.c_str(), kChanges | IN_ONLYDIR) < 0) return nullptr;
  }
  return std::make_unique<InotifyWatch>(std::move(fd));
}

}  // namespace tessivar::platform
