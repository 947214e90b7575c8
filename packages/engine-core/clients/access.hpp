// clients/access: what the client registry asks of the file system, each
// call one look. The engine uses the disk; tests wrap it to count what a
// lookup costs and where it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::platform {
class FolderWatch;
}

namespace tessivar::clients {

// The folder's own identity and change times: all that is looked at when no
// watch can be had.
struct FolderTimes {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime = 0;  // ns since the Unix epoch
  std::int64_t ctime = 0;
  bool operator==(const FolderTimes&) const = default;
};

struct Listing {
  std::vector<std::string> names;
  bool broke_off = false;  // the folder exists but was not listed to its end
};

class FolderAccess {
 public:
  virtual ~FolderAccess() = default;
  virtual Listing list(const std::filesystem::path& folder) = 0;
  // The file's bytes; nothing when it is missing or unreadable.
  virtual std::optional<std::string> read(const std::filesystem::path& file) = 0;
  // Nothing when the folder does not exist.
  virtual std::optional<FolderTimes> times(const std::filesystem::path& folder) = 0;
  virtual std::unique_ptr<platform::FolderWatch> watch(const std::filesystem::path& folder) = 0;
  virtual std::int64_t now_nanos() = 0;  // the clock file times are set from
};

std::shared_ptr<FolderAccess> disk_access();

}  // namespace tessivar::clients
