#include "archive/extract.hpp"

#include "base/os_error.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "platform/archive_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

namespace tessivar::archive {

namespace fs = std::filesystem;
namespace abi = platform::archive;

namespace {

// `name` without its first `strip` components; nothing when it has no more
// than that, or when it is absolute, empty or holds a "..".
std::optional<std::string> stripped_name(std::string_view name, std::uint32_t strip) {
  fs::path p(name);
  if (name.empty() || p.is_absolute() || name.front() == '/') return std::nullopt;
  fs::path kept;
  std::uint32_t seen = 0;
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (seen++ < strip) continue;
    kept /= part;
  }
  if (kept.empty()) return std::string();
  return kept.string();
}

// A symbolic link at `name` whose target, read from the link's folder, stays
// inside. Every ".." must come before the first name: the walk up then
// passes only through the folders above the link, which the extraction made
// as real folders, and a link further down (checked in its turn) can never
// turn a later ".." into a step out.
bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || fs::path(target).is_absolute()) return false;
  std::size_t depth = 0;
  for (const auto& part : fs::path(name).parent_path())
    if (!part.empty() && part != ".") ++depth;
  bool descended = false;
  for (const auto& part : fs::path(target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      descended = true;
      continue;
    }
    if (descended || depth == 0) return false;
    --depth;
  }
  return true;
}

ExtractError refused(std::string detail) { return ExtractError{false, std::move(detail)}; }

}  // namespace

Status<ExtractError> extract(const fs::path& file, const fs::path& dest, std::uint32_t strip, const Limits& limits) {
  auto loaded = abi::archive_calls();
  if (!loaded) return Err(ExtractError{true, std::move(loaded).error()});
  const abi::ArchiveCalls& a = **loaded;
  // libarchive names a file it cannot open with its own words; the system's
  // text is the one the user can act on.
  if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return Err(ExtractError{true, os_error::last()});
  } else {
    ::close(fd);
  }
  using Reader = std::unique_ptr<struct archive, decltype(a.read_free)>;
  using Writer = std::unique_ptr<struct archive, decltype(a.write_free)>;
  Reader in(a.read_new(), a.read_free);
  Writer out(a.write_disk_new(), a.write_free);
  if (!in || !out) return Err(ExtractError{true, os_error::text(ENOMEM)});
  a.read_support_filter_gzip(in.get());
  a.read_support_format_tar(in.get());
  a.read_support_format_zip(in.get());
  // No "..", no writes through symbolic links; mode bits are kept, owners,
  // ACLs and extended attributes are not. libarchive's own absolute-name
  // check would refuse every entry once placed under dest, so absolute names
  // are refused below, before that; the checks then see links in dest's own
  // path too, and dest must have none.
  a.write_disk_set_options(
      out.get(), abi::kExtractTime | abi::kExtractPerm | abi::kExtractSecureNoDotDot | abi::kExtractSecureSymlinks);
  auto failure = [&a](struct archive* handle) {
    const char* text = a.error_string(handle);
    return Err(refused(utf8::make_valid(text != nullptr ? text : "unknown archive error")));
  };
  if (a.read_open_filename(in.get(), file.c_str(), 64 * 1024) != abi::kOk) return failure(in.get());
  std::uint64_t entries = 0;
  std::uint64_t written = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = a.read_next_header(in.get(), &entry);
    if (rc == abi::kEof) break;
    if (rc < abi::kWarn) return failure(in.get());
    if (++entries > limits.entries)
      return Err(refused("the archive holds more than " + std::to_string(limits.entries) + " entries."));
    // Copies: the entry's own texts are freed when they are replaced below.
    const char* raw = a.entry_pathname(entry);
    const std::string original = raw != nullptr ? raw : "";
    const auto name = stripped_name(original, strip);
    const auto refuse = [&original] { return Err(refused("refused the entry " + utf8::make_valid(original) + ".")); };
    if (!name) return refuse();
    if (name->empty()) continue;  // what strip drops
    std::optional<std::string> hard;
    if (const char* target = a.entry_hardlink(entry)) {
      hard = stripped_name(target, strip);
      if (!hard || hard->empty()) return refuse();
    }
    if (!hard) {
      switch (a.entry_filetype(entry)) {
        case abi::kTypeFile:
        case abi::kTypeFolder: break;
        case abi::kTypeLink: {
          const char* target = a.entry_symlink(entry);
          if (target == nullptr || !link_stays_inside(*name, target)) return refuse();
          break;
        }
        default:  // devices, pipes and sockets
          return refuse();
      }
    }
    fs::path placed = dest / fs::path(*name);
    a.entry_copy_pathname(entry, placed.c_str());
    if (hard) {
      fs::path linked = dest / fs::path(*hard);
      // A hard link to a symbolic link is a second symbolic link with the
      // same target text, read from the new place: one that stays inside
      // from deep down climbs out from the top.
      if (struct stat st{}; ::lstat(linked.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse();
      a.entry_copy_hardlink(entry, linked.c_str());
    }
    // Set-id bits would be kept whenever the archive names our own ids, and
    // a sticky folder is no use to anything we unpack.
    a.entry_set_perm(entry, a.entry_perm(entry) & 0777);
    if (a.write_header(out.get(), entry) < abi::kWarn) return failure(out.get());
    const void* block = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    while ((rc = a.read_data_block(in.get(), &block, &size, &offset)) == abi::kOk) {
      if (saturating::add(written, size) > limits.bytes)
        return Err(refused("the archive unpacks to more than " + std::to_string(limits.bytes) + " bytes."));
      // The disk writer answers a status, not a count: a block is written
      // whole or the entry fails.
      if (a.write_data_block(out.get(), block, size, offset) < abi::kWarn) return failure(out.get());
      written = saturating::add(written, size);
    }
    if (rc != abi::kEof) return failure(in.get());
    if (a.write_finish_entry(out.get()) < abi::kWarn) return failure(out.get());
  }
  if (a.write_close(out.get()) != abi::kOk) return failure(out.get());
  return Ok{};
}

}  // namespace tessivar::archive
