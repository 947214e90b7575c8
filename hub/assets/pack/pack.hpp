// assets/pack: the build step that turns the front end's export into the
// asset table: each file compressed with Brotli into one blob, the index of
// paths, offsets and lengths, and the SHA-256 of each script, written as
// the blob, an assembly file that links it with .incbin and a C++ index.
#pragma once

#include "assets/assets.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::assets {

struct Packed {
  std::string blob;
  std::vector<std::string> paths;  // sorted; entries point into these
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;  // by path, for .js and .mjs files

  Packed() = default;
  Packed(const Packed&) = delete;
  Packed& operator=(const Packed&) = delete;
  Packed(Packed&&) = default;
  Packed& operator=(Packed&&) = default;

  // The table over this pack (valid while it lives).
  Table table() const;

 private:
  std::vector<std::string_view> hash_views_;
  friend Result<Packed, std::string> pack_export(const std::filesystem::path&, int);
};

// Brotli's densest setting (11) costs about four times the time of 9 for
// 8% less here; the build packs the page on every change of it.
inline constexpr int kPackQuality = 9;

// Every regular file below `dir`, compressed at `quality` (0 to 11).
Result<Packed, std::string> pack_export(const std::filesystem::path& dir, int quality = kPackQuality);

// The C++ source of the index and hashes; `embedded()` returns them over
// the blob between the two symbols the assembly file defines.
std::string index_source(const Packed& packed);
// The assembly file that links the blob at `blob_path`.
std::string blob_assembly(const std::filesystem::path& blob_path);

}  // namespace tessivar::assets
