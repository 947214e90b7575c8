#include "ai_label/io.hpp"

#include "base/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tessivar::ai_label {
namespace {

// Large enough that a copy runs at the disk's pace, small enough that
// marking a large video stays a few MiB above idle.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

}  // namespace

Status<std::string> MemoryReader::read_at(std::uint64_t offset, char* out, std::size_t len) {
  if (offset > bytes_.size() || len > bytes_.size() - offset) return Err(os_error::text(EINVAL));
  std::memcpy(out, bytes_.data() + offset, len);
  return Ok{};
}

Result<FileReader, std::string> FileReader::open(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return Err(os_error::text(file.error()));
  auto size = file->size();
  if (!size) return Err(os_error::text(size.error()));
  return FileReader(std::move(file).value(), *size);
}

Status<std::string> FileReader::read_at(std::uint64_t offset, char* out, std::size_t len) {
  while (len > 0) {
    auto n = file_.read_at(out, len, offset);
    if (!n) return Err(os_error::text(n.error()));
    // The file shrank under us: what the walk measured is gone.
    if (*n == 0) return Err(os_error::text(EIO));
    out += *n;
    offset += *n;
    len -= *n;
  }
  return Ok{};
}

Status<std::string> StringWriter::write(std::string_view bytes) {
  out_.append(bytes);
  return Ok{};
}

Status<std::string> copy_range(Reader& in, std::uint64_t offset, std::uint64_t len, Writer& out) {
  if (const char* data = in.data()) return out.write(std::string_view(data + offset, len));
  auto piece = std::make_unique<char[]>(kCopyPiece);
  while (len > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, kCopyPiece));
    auto read = in.read_at(offset, piece.get(), n);
    if (!read) return read;
    auto written = out.write(std::string_view(piece.get(), n));
    if (!written) return written;
    offset += n;
    len -= n;
  }
  return Ok{};
}

}  // namespace tessivar::ai_label
