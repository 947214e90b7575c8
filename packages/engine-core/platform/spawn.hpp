// process::spawn: the one way we start another program. The program gets an
// argv vector (never a shell line), its own process group or session, only
// the descriptors we hand it, and stdio from /dev/null, a log file or pipes.
// The Child handle waits for it and ends it; its pidfd keeps a reused pid
// from ever being signalled by mistake.
#pragma once

#include "base/result.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::process {

// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind { Null, Inherit, AppendFile, Pipe };
  Kind kind = Kind::Null;
  // AppendFile: appended to, created 0600 when missing; for stdin, read from.
  std::filesystem::path file;

  static Stdio null() { return {}; }
  static Stdio inherit() { return {Kind::Inherit, {}}; }
  static Stdio append_to(std::filesystem::path f) { return {Kind::AppendFile, std::move(f)}; }
  static Stdio pipe() { return {Kind::Pipe, {}}; }
};

enum class Grouping {
  OwnGroup,    // setpgid: killing the group ends what the child starts
  NewSession,  // setsid: detached from our terminal and our session
};

struct SpawnOptions {
  // A path with a '/' is used as given; a bare name is looked up on PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  // Changes to our environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::null();
  Stdio out = Stdio::null();
  Stdio err = Stdio::null();
  Grouping grouping = Grouping::OwnGroup;
  // SIGKILL the child when we die. The kernel ties this to the thread that
  // spawned it, so spawn from a thread that lives as long as the process
  // (the blocking pool's threads do).
  bool die_with_parent = false;
};

struct SpawnError {
  int os_error = 0;     // errno of the failed step; ENOENT when the program is missing
  std::string message;  // "Could not start <program>: <os error text>"
};

struct ExitStatus {
  int code = -1;   // exit code; -1 when ended by a signal or reaped elsewhere
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
  // The code as a shell reports it: 128 plus the signal for a child a
  // signal ended (137 for SIGKILL), else the exit code.
  int shell_code() const { return signal != 0 ? 128 + signal : code; }
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // Never blocks: a child still running stays running. One never waited for
  // is let go to process::reap_orphans (platform/orphans.hpp), which reaps
  // it once it ends; until then nothing but this handle reaps it.
  ~Child();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  int pidfd() const { return pidfd_.get(); }

  // Our ends of the pipes asked for (empty otherwise); take them with std::move.
  platform::Fd stdin_pipe;
  platform::Fd stdout_pipe;
  platform::Fd stderr_pipe;

  // Blocks until the child has ended.
  ExitStatus wait();
  // Gives up after `timeout`, returning nothing while it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  std::optional<ExitStatus> try_wait();
  // Whether the child has ended, without reaping it: until it is reaped its
  // pid, and a process group it leads, can name no other process.
  bool has_ended();
  // Ends the child's whole tree (process::kill_tree); nothing once it has been reaped.
  void kill();

 private:
  friend Result<Child, SpawnError> spawn(const SpawnOptions& options);
  // Records the end (and lets go of the pid) once it has been reaped.
  void reaped(ExitStatus status);
  // Lets go of a child not yet reaped.
  void release();
  int pid_ = 0;
  platform::Fd pidfd_;
  std::optional<ExitStatus> status_;
};

Result<Child, SpawnError> spawn(const SpawnOptions& options);

// Where spawn would find `name` on our PATH, or nothing when it is not there.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace tessivar::process
