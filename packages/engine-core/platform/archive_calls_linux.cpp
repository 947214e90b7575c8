/*
 * Fills the table of libarchive functions by expanding the shared call list into one bind per
 * entry, each under its C name.
 */
#include "platform/archive_calls.hpp"

#include "platform/lazy_library.hpp"

namespace tessivar::platform::archive {

Result<const ArchiveCalls*, std::string> archive_calls() {
  return bound_once<ArchiveCalls>("ARCHIVE", "libarchive.so.13", [](TableBinder& binder, ArchiveCalls& calls) {
#define TESSIVAR_BIND_CALL(member, symbol, ...) binder.bind(calls.member, #symbol);
    TESSIVAR_ARCHIVE_CALLS(TESSIVAR_BIND_CALL)
#undef TESSIVAR_BIND_CALL
  });
}

}  // namespace tessivar::platform::archive
