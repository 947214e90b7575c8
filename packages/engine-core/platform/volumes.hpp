// platform/volumes: the mounted file systems that hold the user's files, from
// /proc/self/mountinfo and statvfs. Pseudo, RAM, network, optical and image
// file systems are left out, and so are mounts of single files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::platform {

struct Mount {
  std::filesystem::path point;
  std::string fs_type;
  unsigned dev_major = 0;
  unsigned dev_minor = 0;
};

struct Volume {
  std::filesystem::path mount;
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // what an unprivileged user may still write
  bool removable = false;
};

// The lines of a mountinfo file, in order; malformed lines are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);

// Whether a file system of this type can hold the data folder.
bool is_storage_fs(std::string_view fs_type);

// The storage mounts of this machine in mountinfo order, with their sizes.
std::vector<Volume> mounted_volumes();

}  // namespace tessivar::platform
