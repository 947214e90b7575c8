#include "platform/os_error.hpp"

#include <cerrno>
#include <string.h>

namespace tessivar::platform {
namespace {

// strerror() shares one buffer between threads; the two strerror_r flavours
// differ in return type, so each gets its own overload.
[[maybe_unused]] const char* pick(int ret, const char* buf) { return ret == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* pick(const char* ret, const char*) { return ret; }

}  // namespace

std::string os_error_text(int err) {
  char buf[256] = {};
  std::string text = pick(::strerror_r(err, buf, sizeof buf), buf);
  text += " (os error ";
  text += std::to_string(err);
  text += ')';
  return text;
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace tessivar::platform
