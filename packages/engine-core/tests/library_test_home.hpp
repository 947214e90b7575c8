// A home root for the library tests: a temp HOME, files written by name
// under it, a small real PNG, and file times set to the millisecond.
#pragma once

#include "library/store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessivar::library {

// A 1x1 PNG, so previews hold real picture bytes.
inline const std::string kTinyPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
    "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0"
    "\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

class LibraryHome : public ::testing::Test {
 protected:
  testing::TempHome temp_home;
  std::filesystem::path root = paths::home_root();

  // Writes `bytes` at `relative` under the home root.
  std::filesystem::path put(const std::string& relative, const std::string& bytes) {
    std::filesystem::path file = root / relative;
    testing::put(file, bytes);
    return file;
  }

  // Sets the file's last-write time to `ms` Unix milliseconds.
  static void touch_ms(const std::filesystem::path& file, std::uint64_t ms) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000 + 999;
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
};

}  // namespace tessivar::library
