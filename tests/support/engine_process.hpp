// Runs the built tessivar-engine as a child with a given HOME and collects
// its exit status, standard output and standard error. The child is killed
// if it outlives the time limit, so a hung engine fails the test instead of
// stalling the suite.
#pragma once

#include "platform/spawn.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::testing {

struct EngineRun {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
};

namespace detail {

// The child's environment: ours, minus the profile variables, with the
// offline switch and the sign-in addresses on a loopback port where nothing
// listens, so it can reach only loopback and the temp HOME. The session bus
// points nowhere, so the engine keeps secrets in its file store under the
// temp HOME and never touches the user's keyring.
inline std::vector<std::pair<std::string, std::optional<std::string>>> child_env(const std::filesystem::path& home) {
  return {
      {"HOME", home.string()},
      {"USERPROFILE", std::nullopt},
      {"TESSIVAR_TEST_OFFLINE", "1"},
      {"TESSIVAR_AUTH0_DOMAIN", "127.0.0.1:9"},
      {"TESSIVAR_BACKEND_URL", "http://127.0.0.1:9"},
      {"TESSIVAR_PORTAL_URL", "http://127.0.0.1:9"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()},
  };
}

// Reads both pipes until they close or the time is up; true when both closed.
inline bool drain(int out_fd, int err_fd, EngineRun& run, std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        continue;
      }
      fds[i].fd = -1;
      --open_count;
    }
  }
  return true;
}

}  // namespace detail

inline EngineRun run_engine(const std::vector<std::string>& args,
                            const std::filesystem::path& home,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  EngineRun run;
  process::SpawnOptions options;
  options.program = TESSIVAR_ENGINE_BIN;
  options.args = args;
  options.env = detail::child_env(home);
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  auto child = process::spawn(options);
  if (!child) return run;

  bool closed = detail::drain(child->stdout_pipe.get(), child->stderr_pipe.get(), run,
                              std::chrono::steady_clock::now() + limit);
  if (!closed) child->kill();
  process::ExitStatus status = child->wait();
  if (closed && status.signal == 0) run.status = status.code;
  return run;
}

}  // namespace tessivar::testing
