// connect: how the hub finds, proves, starts and replaces the engine, the
// engine builds it starts from and installs, and the user's stop marker.
// Every path to the engine goes through probe or ensure_running; the engine
// folder is the only state kept between calls, beside the one start's wait
// for the install of the hub's engine copy.
#pragma once

#include "base/result.hpp"
#include "platform/port_owner.hpp"
#include "platform/spawn.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivar::connect {

// What the hub's page needs to call the engine itself.
struct EngineConnection {
  std::string base_url;
  std::string secret;
  std::string app;
  bool operator==(const EngineConnection&) const = default;
};

// The pauses, counts and limits of the waits; tests shorten the pauses and,
// on a loaded machine, lengthen the limits.
struct ConnectTiming {
  // The whole exchange of one ping, from the connection to the last byte of
  // the answer: a dead port is known within this.
  std::chrono::milliseconds ping_timeout{800};
  // A start is pinged this many times, each after this pause.
  std::chrono::milliseconds start_pause{200};
  int start_pings = 150;
  // After an old engine was ended, the port is pinged until it is free, with
  // this pause after each ping that still finds something.
  std::chrono::milliseconds release_pause{200};
  int release_pings = 25;
  // A program that never answers --version is ended at this limit.
  std::chrono::milliseconds version_limit{10'000};
};

// Nothing answered on the port, within the ping's time.
struct NotRunning {
  bool operator==(const NotRunning&) const = default;
};
// The user's own engine, no older than the newest installed build.
struct Proved {
  bool operator==(const Proved&) const = default;
};
// The user's own engine, older than the newest installed build.
struct Outdated {
  std::string note;     // "it runs <version> and <build> is installed"
  std::string running;  // the version it answered
  bool operator==(const Outdated&) const = default;
};
// Something answered that cannot be used; the reason is a clause that the
// hub's messages wrap.
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
using PingOutcome = std::variant<NotRunning, Proved, Outdated, Refused>;

// ---- the connection ----

// "http://127.0.0.1:<port>", the port from TESSIVAR_ENGINE_PORT as the
// engine reads it, else programs::kDefaultPort.
std::string base_url();

// Pings `base` as `app` with a fresh nonce and judges the answer: the marker,
// the proof made from `secret`, the backend (the hub's own, compared without
// the answer's trailing slashes) and the version, in that order.
runtime::Task<PingOutcome> ping(std::string base, std::string app, std::string secret, std::string backend,
                                ConnectTiming timing = {});

// Whether `proof` is the engine's proof of `nonce` under `secret`, compared
// in constant time.
bool proof_matches(std::string_view secret, std::string_view nonce, std::string_view proof);

// The Outdated note when `running` is older than the newest installed build.
std::optional<std::string> outdated_note(const std::optional<std::string>& running);

// The engine that answers now, never starting one: nothing when none answers.
runtime::Task<Result<std::optional<EngineConnection>, std::string>> probe(std::string app, ConnectTiming timing = {});

// The engine, started when nothing answers and replaced when what answers
// cannot be used or is older than the newest build (unless the program it
// would be replaced with is no newer than it). While an install of the
// hub's engine copy is expected, it asks for that install and waits for its
// end first (below).
runtime::Task<Result<EngineConnection, std::string>> ensure_running(std::string app, ConnectTiming timing = {});

// Starts the engine program and pings until it proves itself.
runtime::Task<Status<std::string>> start_and_wait(std::string base, std::string app, std::string secret,
                                                  std::string backend, ConnectTiming timing = {});

// Ends the engine program that holds the port of `base` and waits for the
// port to be free; any other program is left alone. `reason` says why the
// port must be freed, for the message when it cannot be.
runtime::Task<Status<std::string>> clear_port_conflict(std::string base, std::string app, std::string secret,
                                                       std::string backend, std::string reason,
                                                       ConnectTiming timing = {});

using platform::port_owner;

// The user's stop: "stopped.json" in the engine folder, a regular file.
bool is_stopped();
// Writes the marker (true) or removes it (false); errors are OS error texts.
Status<std::string> set_stopped(bool stopped);

// ---- the engine builds ----

// The version triple of a build or an answered version, compared in order.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Trimmed, leading "v"s dropped, cut before "-" or "+"; the major number
// must be digits that fit, a missing or odd minor or patch is 0.
std::optional<Version> parse_version(std::string_view text);

// One installed build: <engine folder>/bin/<version>/tessivar-engine.
struct EngineBuild {
  std::string version;  // the folder's name
  std::filesystem::path exe;
  bool operator==(const EngineBuild&) const = default;
};

// <engine folder>/bin, where the builds lie.
std::filesystem::path builds_dir();

// The version text the program reports with --version, or nothing (it could
// not start, answered no version or ran past `limit`).
runtime::Task<std::optional<std::string>> engine_version(std::filesystem::path program,
                                                         std::chrono::milliseconds limit);

// The builds whose folder name is a version and whose program is a regular
// file, newest first; builds of the same version keep the folder names' order.
std::vector<EngineBuild> installed_builds();
std::optional<std::filesystem::path> newest_build_exe();

// The program to start: TESSIVAR_ENGINE_EXE, then tessivar-engine beside the
// hub's own program, then the newest build; the first that is a regular file.
std::optional<std::filesystem::path> engine_exe();

// Starts engine_exe() with "serve", detached in a session of its own. The
// hub keeps no handle; a task on `reaper` only reaps the process once it
// ends, so a replaced engine never lingers as a zombie.
Status<std::string> start_engine(const boost::asio::any_io_executor& reaper);

// Installs the engine program that comes with the hub as the build of the
// version it reports, unless that build already holds the same file (size
// and time), then prunes to the two newest builds. The installed program's
// path, or a message.
runtime::Task<Result<std::filesystem::path, std::string>> install_bundled_engine(std::filesystem::path source,
                                                                                 ConnectTiming timing = {});

// The hub's start installs its engine copy after the window's first paint
// rather than beside it: the copy and the program's --version run are CPU
// and disk the page's first frame would wait for. Until that install has
// ended, no engine may be started or judged outdated against the builds.
// The start calls expect_copy_install, then runs the install once
// copy_install_asked ends and calls end_copy_install after it, whatever its
// outcome; wait_for_copy_install (which ensure_running calls) asks for it,
// so the first ask lets it begin, and waits for its end. Without an
// expected install nothing waits.
void expect_copy_install();
void ask_copy_install();
runtime::Task<void> copy_install_asked();
void end_copy_install();
runtime::Task<void> wait_for_copy_install();

}  // namespace tessivar::connect
