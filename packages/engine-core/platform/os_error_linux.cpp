#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tessivar::platform {

std::string os_error_text(int errnum) {
  // strerrordesc_np is thread-safe and never localised; unknown numbers
  // give null, which we name by number alone.
  const char* desc = ::strerrordesc_np(errnum);
  std::string text = desc ? desc : "Unknown error";
  return text + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace tessivar::platform
