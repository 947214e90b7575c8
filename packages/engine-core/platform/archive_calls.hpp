// archive_calls: the libarchive functions archive::extract calls,
// declared by hand and bound at their first use, so libarchive (with its
// compressors and libxml2) is mapped only by an engine that unpacks.
// archive_calls_check.cpp compares every entry with libarchive's headers.
#pragma once

#include "base/result.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// libarchive's own handle types, declared as its header does.
struct archive;
struct archive_entry;

namespace tessivar::platform::archive {

inline constexpr int kOk = 0;                // ARCHIVE_OK
inline constexpr int kEof = 1;               // ARCHIVE_EOF
inline constexpr int kWarn = -20;            // ARCHIVE_WARN
inline constexpr int kExtractPerm = 0x0002;  // ARCHIVE_EXTRACT_PERM
inline constexpr int kExtractTime = 0x0004;  // ARCHIVE_EXTRACT_TIME
inline constexpr int kExtractSecureSymlinks = 0x0100;  // ARCHIVE_EXTRACT_SECURE_SYMLINKS
inline constexpr int kExtractSecureNoDotDot = 0x0200;  // ARCHIVE_EXTRACT_SECURE_NODOTDOT
inline constexpr mode_t kTypeFile = 0100000;     // AE_IFREG
inline constexpr mode_t kTypeLink = 0120000;     // AE_IFLNK
inline constexpr mode_t kTypeFolder = 0040000;   // AE_IFDIR

// X(member, C name, pointer type) for each call.
#define TESSIVAR_ARCHIVE_CALLS(X)                                                                                \
  X(read_new, archive_read_new, ::archive* (*)())                                                                \
  X(read_free, archive_read_free, int (*)(::archive*))                                                           \
  X(read_support_filter_gzip, archive_read_support_filter_gzip, int (*)(::archive*))                             \
  X(read_support_format_tar, archive_read_support_format_tar, int (*)(::archive*))                               \
  X(read_support_format_zip, archive_read_support_format_zip, int (*)(::archive*))                               \
  X(read_open_filename, archive_read_open_filename, int (*)(::archive*, const char*, std::size_t))               \
  X(read_next_header, archive_read_next_header, int (*)(::archive*, ::archive_entry**))                          \
  X(read_data_block, archive_read_data_block, int (*)(::archive*, const void**, std::size_t*, std::int64_t*))    \
  X(write_disk_new, archive_write_disk_new, ::archive* (*)())                                                    \
  X(write_disk_set_options, archive_write_disk_set_options, int (*)(::archive*, int))                            \
  X(write_header, archive_write_header, int (*)(::archive*, ::archive_entry*))                                   \
  X(write_data_block, archive_write_data_block, ssize_t (*)(::archive*, const void*, std::size_t, std::int64_t)) \
  X(write_finish_entry, archive_write_finish_entry, int (*)(::archive*))                                         \
  X(write_close, archive_write_close, int (*)(::archive*))                                                       \
  X(write_free, archive_write_free, int (*)(::archive*))                                                         \
  X(error_string, archive_error_string, const char* (*)(::archive*))                                             \
  X(entry_pathname, archive_entry_pathname, const char* (*)(::archive_entry*))                                   \
  X(entry_copy_pathname, archive_entry_copy_pathname, void (*)(::archive_entry*, const char*))                   \
  X(entry_hardlink, archive_entry_hardlink, const char* (*)(::archive_entry*))                                   \
  X(entry_copy_hardlink, archive_entry_copy_hardlink, void (*)(::archive_entry*, const char*))                   \
  X(entry_symlink, archive_entry_symlink, const char* (*)(::archive_entry*))                                     \
  X(entry_filetype, archive_entry_filetype, mode_t (*)(::archive_entry*))                                        \
  X(entry_perm, archive_entry_perm, mode_t (*)(::archive_entry*))                                                \
  X(entry_set_perm, archive_entry_set_perm, void (*)(::archive_entry*, mode_t))

#define TESSIVAR_CALL_MEMBER(member, symbol, ...) std::type_identity_t<__VA_ARGS__> member = nullptr;

struct ArchiveCalls {
  TESSIVAR_ARCHIVE_CALLS(TESSIVAR_CALL_MEMBER)
};

#undef TESSIVAR_CALL_MEMBER

// libarchive bound at the first call; later calls give the same table, or
// the same error when it could not be loaded.
Result<const ArchiveCalls*, std::string> archive_calls();

}  // namespace tessivar::platform::archive
