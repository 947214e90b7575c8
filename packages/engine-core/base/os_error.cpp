#include "base/os_error.hpp"

#include <string.h>
#include <cerrno>

namespace tessivar::os_error {
namespace {

// strerror() shares one buffer between threads; the two strerror_r flavours
// differ in return type, so each gets its own overload.
[[maybe_unused]] const char* pick(int ret, const char* buf) { return ret == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* pick(const char* ret, const char*) { return ret; }

}  // namespace

std::string text(int err) {
  char buf[256] = {};
  std::string out = pick(::strerror_r(err, buf, sizeof buf), buf);
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

std::string last() { return text(errno); }

}  // namespace tessivar::os_error
