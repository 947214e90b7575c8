// Holds the hand-written libarchive table to libarchive's own headers;
// compiles to nothing. The only source of the engine that includes them.
#include "platform/archive_calls.hpp"

#include "platform/abi_mirror.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace archive_abi = tessivar::platform::archive;

#define TESSIVAR_ARCHIVE_SAME(member, symbol, ...) TESSIVAR_ABI_SAME(archive_abi::ArchiveCalls, member, symbol)
TESSIVAR_ARCHIVE_CALLS(TESSIVAR_ARCHIVE_SAME)

static_assert(archive_abi::kOk == ARCHIVE_OK && archive_abi::kEof == ARCHIVE_EOF && archive_abi::kWarn == ARCHIVE_WARN);
static_assert(archive_abi::kExtractPerm == ARCHIVE_EXTRACT_PERM && archive_abi::kExtractTime == ARCHIVE_EXTRACT_TIME &&
              archive_abi::kExtractSecureSymlinks == ARCHIVE_EXTRACT_SECURE_SYMLINKS &&
              archive_abi::kExtractSecureNoDotDot == ARCHIVE_EXTRACT_SECURE_NODOTDOT);
static_assert(archive_abi::kTypeFile == AE_IFREG && archive_abi::kTypeLink == AE_IFLNK &&
              archive_abi::kTypeFolder == AE_IFDIR);
