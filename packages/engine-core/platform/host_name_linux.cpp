#include "platform/host_name.hpp"

#include <unistd.h>
#include <cstring>
#include <vector>

namespace tessivar::platform {

std::optional<std::string> host_name() {
  long limit = ::sysconf(_SC_HOST_NAME_MAX);
  // Room for a name of the full length and its NUL; 255 when the system does
  // not say, the least limit POSIX allows.
  std::vector<char> buf(static_cast<std::size_t>(limit > 0 ? limit : 255) + 1, '\0');
  if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  return std::string(buf.data(), ::strnlen(buf.data(), buf.size()));
}

}  // namespace tessivar::platform
