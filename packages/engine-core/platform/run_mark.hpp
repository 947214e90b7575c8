// process run marks: every helper the engine starts (MCP servers, the
// runner, the local runtime, system tools) carries this run's id in its
// environment, and whatever it starts inherits it. A helper's descendant
// that left every group and session we know of still carries it, so once
// the run is gone (killed outright, crashed) the next start or any stop
// finds and ends it. The id names the engine process that made it, so
// whether a run is gone is read from /proc alone, for every data folder.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar::process::run_mark {

inline constexpr std::string_view kVariable = "TESSIVAR_ENGINE_RUN";

// A leftover's group gets SIGTERM first and this long to end before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// This run's id, made at the first call: random hex, the engine's pid and
// its start time (clock ticks after boot), as "<hex>-<pid>-<start>".
const std::string& this_run();

// The SpawnOptions::env entry that marks a helper with this run.
std::pair<std::string, std::optional<std::string>> helper_env();

// Whether `id` names a run whose engine still runs: its pid is held by the
// process that began at the start time the id gives. An id not of our form
// counts as running, so its carrier is never ended.
bool run_alive(std::string_view id);

// The run id in an environment block as /proc/<pid>/environ gives it
// (NUL-separated entries), or none.
std::optional<std::string> run_in_environment(std::string_view block);

// Ends every process of this user, this one excepted, whose environment
// names a run other than this one that is gone, and with `own_run` also
// those that name this run: each one's process group gets SIGTERM when
// nothing else is in it (else the process alone does), then SIGKILL once
// `grace` has passed with it still there. Only this user's processes have
// their environment read; an engine or hub program is never ended (one a
// helper started lives its own life). Blocks while it works; silent.
void end_left(bool own_run, std::chrono::milliseconds grace = kStopGrace);

}  // namespace tessivar::process::run_mark
