// assets: the hub's page compiled into the program. Owns the asset table
// (one Brotli stream per file of the front end's export, in one blob with an
// index and the scripts' hashes), the lookup of a request path and the
// content types; the app scheme answers the page from here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::assets {

// One file: its path in the export ("/index.html") and where its Brotli
// stream lies in the blob.
struct Entry {
  std::string_view path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Entries sorted by path (bytewise), the blob they point into, and the
// "'sha256-<base64>'" text of each script file.
struct Table {
  std::span<const Entry> entries;
  std::span<const unsigned char> blob;
  std::span<const std::string_view> script_hashes;
};

// The table built into this program from the page's export.
const Table& embedded();

struct Asset {
  std::string path;  // the entry that answered
  std::string body;  // decompressed
  std::string_view content_type;
};

// The asset for a request path: the root ("" or "/") stands for
// /index.html; then the path itself, the path with ".html", the path with
// "/index.html", else /index.html. None only when the table has no
// /index.html or a stream does not decode.
std::optional<Asset> find(const Table& table, std::string_view path);
// find() over the embedded table.
std::optional<Asset> get(std::string_view path);

// The content type by the file's extension; an octet stream for any other.
std::string_view content_type(std::string_view path);

}  // namespace tessivar::assets
