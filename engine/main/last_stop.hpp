// main/last_stop: whether the engine's last run on this data folder ran its
// stop to the end. A start after a clean stop skips the scans of /proc for
// what a dead run's helpers left; after anything else (a kill, a crash, a
// first start, a record that cannot be read) it runs them. The record names
// the run that wrote it, so when two engines share the folder the one that
// stops cleanly never vouches for the other.
#pragma once

#include <filesystem>
#include <string>

namespace tessivar::main::last_stop {

// Under the engine folder.
inline constexpr const char* kFile = "last-run.json";

// True only when the record says its run stopped cleanly.
bool was_clean(const std::filesystem::path& file);

// At start, before any helper starts: `run` is running, not yet stopped.
void record_running(const std::filesystem::path& file, const std::string& run);

// At the end of the stop sequence: `run` stopped cleanly, when the record
// still names it.
void record_clean(const std::filesystem::path& file, const std::string& run);

}  // namespace tessivar::main::last_stop
