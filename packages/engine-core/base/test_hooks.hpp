// test_hooks: where tests redirect the addresses fixed in the build. Only a
// build with TESSIVAR_TEST_HOOKS reads TESSIVAR_TEST_URL_<NAME>,
// TESSIVAR_TEST_PORT_<NAME>, TESSIVAR_TEST_OFFLINE, TESSIVAR_TEST_PUBLIC_HOSTS
// and the TESSIVAR_TEST_<NAME> of other build values; a release build always
// uses the built-in value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::test_hooks {

// Where nothing listens: an offline test's build-fixed addresses point here.
inline constexpr std::string_view kOfflineAddress = "http://127.0.0.1:9";

// The address named `name` (for example "CATALOG"): TESSIVAR_TEST_URL_<name>
// when set and not empty, else kOfflineAddress when TESSIVAR_TEST_OFFLINE is
// "1", else `built_in`.
std::string build_url(std::string_view name, std::string_view built_in);

// A fixed loopback port (for example "RUNTIME"): TESSIVAR_TEST_PORT_<name>
// when it holds a port number, else `built_in`. Tests that do not hold a
// fixed port's lock point it where nothing listens, so they never reach the
// double another test serves there.
std::uint16_t fixed_port(std::string_view name, std::uint16_t built_in);

// A value fixed in the build that is not an address (for example
// "ANALYTICS_TOKEN"): TESSIVAR_TEST_<name> whenever it is set, even to the
// empty text, else `built_in`.
std::string build_value(std::string_view name, std::string_view built_in);

// Whether `host` is listed in TESSIVAR_TEST_PUBLIC_HOSTS (comma-separated
// names, compared without ASCII case). Custom endpoints must be public
// https names, so a test names its loopback double that way; the vetting
// then takes the name for a public host on 127.0.0.1. Always false in a
// release build.
bool public_test_host(std::string_view host);

// Bytes the allocator holds for live allocations now: the sanitizer's count
// in a sanitized build (its resident size keeps the peak of every size class
// and its shadow), malloc's otherwise. nullopt in a release build. Lets a
// test tell memory the engine keeps from memory its allocator keeps.
std::optional<std::size_t> heap_in_use();

}  // namespace tessivar::test_hooks
