#include "platform/machine_id.hpp"

#include "base/test_hooks.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"

#include <string_view>

namespace tessivar::platform {

namespace {

// The files hold 32 hex digits and a line break; anything far larger is
// no machine id.
constexpr std::size_t kMaxIdBytes = 4096;
constexpr std::string_view kMachineIdFiles = "/etc/machine-id:/var/lib/dbus/machine-id";

}  // namespace

std::optional<std::string> machine_id() {
  std::string files = test_hooks::build_value("MACHINE_ID_FILES", kMachineIdFiles);
  std::string_view rest = files;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view file = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (file.empty()) continue;
    auto text = read_small_file(std::string(file), kMaxIdBytes);
    if (!text) continue;
    std::string_view id = utf8::trim_space(*text);
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

}  // namespace tessivar::platform
