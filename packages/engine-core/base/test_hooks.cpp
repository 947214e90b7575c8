/*
 * Built in one of two forms. With TESSIVAR_TEST_HOOKS the address, port, value and host functions
 * read the environment on every call and cache nothing, so a changed variable counts from the next
 * call on. Without it the short forms at the end ignore the name and give back the built-in value,
 * false or nothing. The heap count reads no variable; the preprocessor picks its source.
 */
#include "base/test_hooks.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set inside a nested test, since a compiler without __has_feature could not parse its use in the
// same #if.
#define TESSIVAR_HEAP_FROM_SANITIZER 1
#include <sanitizer/allocator_interface.h>
#endif
#endif
#ifndef TESSIVAR_HEAP_FROM_SANITIZER
#include <malloc.h>
#endif

namespace tessivar::test_hooks {

#ifdef TESSIVAR_TEST_HOOKS

std::string build_url(std::string_view name, std::string_view built_in) {
  std::string variable = "TESSIVAR_TEST_URL_" + std::string(name);
  if (const char* url = std::getenv(variable.c_str()); url != nullptr && *url != '\0') return url;
  if (const char* offline = std::getenv("TESSIVAR_TEST_OFFLINE");
      offline != nullptr && std::string_view(offline) == "1") {
    return std::string(kOfflineAddress);
  }
  return std::string(built_in);
}

std::uint16_t fixed_port(std::string_view name, std::uint16_t built_in) {
  std::string variable = "TESSIVAR_TEST_PORT_" + std::string(name);
  const char* text = std::getenv(variable.c_str());
  if (text == nullptr) return built_in;
  // The limit makes the narrowing cast below lossless. "70000", "80a" and "0" all fall back to the
  // built-in port.
  auto port = ascii::parse_u64(text, UINT16_MAX);
  if (!port || *port == 0) return built_in;
  return static_cast<std::uint16_t>(*port);
}

std::string build_value(std::string_view name, std::string_view built_in) {
  std::string variable = "TESSIVAR_TEST_" + std::string(name);
  if (const char* value = std::getenv(variable.c_str()); value != nullptr) return value;
  return std::string(built_in);
}

bool public_test_host(std::string_view host) {
  const char* list = std::getenv("TESSIVAR_TEST_PUBLIC_HOSTS");
  if (list == nullptr || host.empty()) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    // Without a comma substr takes all that is left, and the break below then ends the loop. Empty
    // names, as in "a,,b", match nothing.
    std::string_view name = utf8::trim_space(rest.substr(0, comma));
    if (!name.empty() && ascii::iequals(name, host)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::size_t> heap_in_use() {
#ifdef TESSIVAR_HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = ::mallinfo2();
  // uordblks covers the blocks in use inside the arenas; hblkhd adds the large ones malloc maps on
  // their own.
  return info.uordblks + info.hblkhd;
#endif
}

#else

std::string build_url(std::string_view, std::string_view built_in) { return std::string(built_in); }

std::uint16_t fixed_port(std::string_view, std::uint16_t built_in) { return built_in; }

std::string build_value(std::string_view, std::string_view built_in) { return std::string(built_in); }

bool public_test_host(std::string_view) { return false; }

std::optional<std::size_t> heap_in_use() { return std::nullopt; }

#endif

}  // namespace tessivar::test_hooks
