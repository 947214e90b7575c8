// Test helper: gzip-compressed tar and zip archives built in memory, entries of every
// kind, owned by the current user (so an extraction that keeps owners would
// also keep set-id bits).
#pragma once

#include <string>
#include <vector>

namespace tessivar::testing {

struct TarItem {
  enum class Kind { kFile, kFolder, kSymlink, kHardLink, kFifo, kCharDevice };
  std::string name;
  std::string content;  // a file's bytes; a link's target
  Kind kind = Kind::kFile;
  unsigned mode = 0755;  // permission bits, set-id bits included
};

std::string tgz(const std::vector<TarItem>& items);
// The same entries in a zip (deflated); zip has no devices or pipes.
std::string zip(const std::vector<TarItem>& items);

}  // namespace tessivar::testing
