// log: the engine's log file engine.log in the logs folder that start-up
// names. One line per call, "<unix ms> <message>\n"; started anew past
// 2 MiB; never fails. A program that keeps no log file (the hub) names a
// sink of its own at start instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessivar::main {

// The log starts anew once it is larger than this (a file of exactly this
// size is still appended to).
inline constexpr std::uintmax_t kLogLimitBytes = 2'097'152;

// Where log() writes from now on: start-up passes paths::logs_dir(), so this
// layer needs no knowledge of the data folder. Until a folder is named (or
// with an empty one) lines are dropped.
void set_log_folder(std::filesystem::path folder);
std::filesystem::path log_folder();

void log(std::string_view message);

// Where log() sends its lines instead of the folder's file, from now on;
// null goes back to the file. Set once at start, before any thread logs.
using LogSink = void (*)(std::string_view message);
void set_log_sink(LogSink sink);

// A sink: the message and a line end on standard error, in one write.
void log_to_standard_error(std::string_view message);

// The same, into a given file; log() passes log_folder()/engine.log.
void log_to(const std::filesystem::path& file, std::string_view message);

}  // namespace tessivar::main
