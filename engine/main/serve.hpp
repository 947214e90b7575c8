// serve: the engine's serving run. Claims the port, builds the shared state
// and the router, serves until the first way out, then stops the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::main {

inline constexpr std::uint64_t kDefaultIdleSecs = 120;

// Decimal digits with an optional single leading '+', fitting `max`;
// anything else (absent, empty, a sign '-', spaces) is nullopt.
std::optional<std::uint64_t> parse_setting(const char* text, std::uint64_t max);

// Returns only when the port cannot be bound; otherwise ends the process.
int serve(bool stay);

}  // namespace tessivar::main
