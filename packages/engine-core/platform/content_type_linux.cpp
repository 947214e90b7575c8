#include "platform/content_type.hpp"

#include "base/ascii.hpp"
#include "platform/gio_calls.hpp"

#include <array>
#include <string>

namespace tessivar::platform {

namespace {

// Types a desktop starts through an association even without an execute
// bit: launchers, and the scripts and foreign programs it has interpreters
// or loaders for. Their subclasses count too (csh is a shell script).
constexpr std::array<const char*, 11> kRunTypes = {
    "application/x-desktop",
    "application/x-shellscript",
    "application/x-perl",
    "text/x-python",
    "text/x-python3",
    "application/x-ruby",
    "application/x-ms-dos-executable",
    "application/x-msi",
    "application/x-bat",
    "application/x-java-archive",
    "application/x-executable",
};

bool by_name(std::string_view name) {
  const std::string lower = ascii::lower(name);
  return lower.ends_with(".desktop") || lower.ends_with(".kdelnk");
}

}  // namespace

bool desktop_would_run(std::string_view name, std::string_view first_bytes) {
  auto loaded = gio::gio_calls();
  if (!loaded) return by_name(name);
  const gio::GioCalls& g = **loaded;
  const std::string file(name);
  char* type = g.content_type_guess(file.c_str(), reinterpret_cast<const unsigned char*>(first_bytes.data()),
                                    first_bytes.size(), nullptr);
  if (type == nullptr) return by_name(name);
  // Plain text can be executable to GLib, but a text file is run only with
  // its execute bit, which the caller weighs: here only what is more than text.
  bool runs = g.content_type_can_be_executable(type) != 0 && g.content_type_is_a(type, "text/plain") == 0;
  for (const char* run_type : kRunTypes) runs = runs || g.content_type_is_a(type, run_type) != 0;
  g.free(type);
  return runs;
}

}  // namespace tessivar::platform
