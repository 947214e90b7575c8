// log: the engine's log file engine.log in the logs folder. One line per call,
// "<unix ms> <message>\n"; started anew past 2 MiB; never fails, never prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessivar::main {

// The log starts anew once it is larger than this (a file of exactly this
// size is still appended to).
inline constexpr std::uintmax_t kLogLimitBytes = 2'097'152;

void log(std::string_view message);

// The same, into a given file; log() passes paths::logs_dir()/engine.log.
void log_to(const std::filesystem::path& file, std::string_view message);

}  // namespace tessivar::main
