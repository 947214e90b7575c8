/*
 * Looks at the disk for the client registry: names in a folder, file bytes, folder times, a watch
 * and the clock. Disk has no state of its own, so each call asks the system anew.
 */
#include "clients/access.hpp"

#include "files/state_file.hpp"
#include "platform/folder_watch.hpp"

#include <sys/stat.h>

#include <ctime>
#include <system_error>

namespace tessivar::clients {
namespace {

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

class Disk final : public FolderAccess {
 public:
  Listing list(const std::filesystem::path& folder) override {
    Listing out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
      // A missing folder counts as a complete, empty listing; any other error marks it as cut
      // short.
      out.broke_off = ec != std::errc::no_such_file_or_directory;
      return out;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // Names read before the error are kept, and `ec` then sets broke_off below.
      if (ec) break;
      out.names.push_back(it->path().filename().string());
    }
    out.broke_off = static_cast<bool>(ec);
    return out;
  }

  std::optional<std::string> read(const std::filesystem::path& file) override {
    auto bytes = files::read(file);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  std::optional<FolderTimes> times(const std::filesystem::path& folder) override {
    struct stat st {};
    // stat follows symbolic links, so a linked folder reports its target's identity and times.
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return FolderTimes{st.st_dev, st.st_ino, nanos(st.st_mtim), nanos(st.st_ctim)};
  }

  std::unique_ptr<platform::FolderWatch> watch(const std::filesystem::path& folder) override {
    return platform::watch_folder(folder);
  }

  std::int64_t now_nanos() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanos(now);
  }
};

}  // namespace

std::shared_ptr<FolderAccess> disk_access() {
  static const auto disk = std::make_shared<Disk>();
  return disk;
}

}  // namespace tessivar::clients
