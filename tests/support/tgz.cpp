/*
 * Builds a gzip-compressed tar or a zip in memory from a list of items. Both public functions pass
 * their list to one shared routine, which picks the format, writes a header and any file bytes per
 * item in list order, and returns the string that libarchive's write callback has filled.
 */
#include "support/tgz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tessivar::testing {

namespace {

la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A hard link counts as a regular file here, since its target path, set separately, is what marks
// it as a link.
unsigned file_type(TarItem::Kind kind) {
  switch (kind) {
    case TarItem::Kind::kFolder: return AE_IFDIR;
    case TarItem::Kind::kSymlink: return AE_IFLNK;
    case TarItem::Kind::kFifo: return AE_IFIFO;
    case TarItem::Kind::kCharDevice: return AE_IFCHR;
    case TarItem::Kind::kFile:
    case TarItem::Kind::kHardLink: break;
  }
  return AE_IFREG;
}

enum class Container { kTgz, kZip };

std::string archive_of(const std::vector<TarItem>& items, Container container) {
  std::string out;
  struct archive* a = archive_write_new();
  if (container == Container::kTgz) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  // Filter and format must be set before opening; `out` is then the callback's target until the
  // close.
  archive_write_open(a, &out, nullptr, append_to_string, nullptr);
  for (const auto& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, file_type(item.kind));
    archive_entry_set_perm(e, item.mode);
    archive_entry_set_uid(e, ::getuid());
    archive_entry_set_gid(e, ::getgid());
    // Only plain files carry bytes, so a symlink to "abc" gets size 0, not 3. The size must
    // precede the header, which records it.
    bool data = item.kind == TarItem::Kind::kFile;
    archive_entry_set_size(e, data ? static_cast<la_int64_t>(item.content.size()) : 0);
    if (item.kind == TarItem::Kind::kSymlink) archive_entry_set_symlink(e, item.content.c_str());
    if (item.kind == TarItem::Kind::kHardLink) archive_entry_set_hardlink(e, item.content.c_str());
    if (item.kind == TarItem::Kind::kCharDevice) archive_entry_set_rdev(e, ::makedev(1, 3));
    archive_write_header(a, e);
    if (data) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the archive's ending into `out`, which is incomplete before
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string tgz(const std::vector<TarItem>& items) { return archive_of(items, Container::kTgz); }
std::string zip(const std::vector<TarItem>& items) { return archive_of(items, Container::kZip); }

}  // namespace tessivar::testing
