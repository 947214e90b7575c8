// archive: the engine's one archive extraction, for the runtime installer
// and the packs. Reads zip and gzip-compressed tar with libarchive (loaded
// at its first use) and writes only files, folders and links that stay
// inside the destination, never set-id bits, owners or extended attributes.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessivar::archive {

// What one archive may unpack to. The largest archive the engine unpacks
// holds some tens of thousands of entries and a few GB; these stop an archive
// that never ends (a zip bomb) before it fills the disk.
inline constexpr std::uint64_t kMaxEntries = 200'000;
inline constexpr std::uint64_t kMaxBytes = 16ull << 30;

struct Limits {
  std::uint64_t entries = kMaxEntries;
  std::uint64_t bytes = kMaxBytes;  // counted from the bytes actually written
};

struct ExtractError {
  // The archive could not be opened; `detail` is the system's text. Else
  // it was read but refused, broken or not written (a full disk).
  bool not_opened = false;
  std::string detail;  // for the log: which entry, libarchive's text
};

// Unpacks `file` into `dest`, which must exist and be free of symbolic links
// (pass a canonical path); blocking. `strip` drops that many leading
// components of every entry (and hard link target); an entry with no more
// components is skipped. The first refused entry ends the extraction; what
// was written stays for the caller to remove.
Status<ExtractError> extract(const std::filesystem::path& file, const std::filesystem::path& dest,
                             std::uint32_t strip = 0, const Limits& limits = {});

}  // namespace tessivar::archive
