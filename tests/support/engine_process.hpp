// Runs the built tessivar-engine as a child with a given HOME and collects
// its exit status, standard output and standard error. The child is killed
// if it outlives the time limit, so a hung engine fails the test instead of
// stalling the suite. A served engine runs in the background on a free port
// until its test ends it.
#pragma once

#include "clients/clients.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

inline EngineRun run_engine(const std::vector<std::string>& args, const std::filesystem::path& home,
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

  bool closed =
      detail::drain(child->stdout_pipe.get(), child->stderr_pipe.get(), run, std::chrono::steady_clock::now() + limit);
  if (!closed) child->kill();
  process::ExitStatus status = child->wait();
  if (closed && status.signal == 0) run.status = status.code;
  return run;
}

// The engine's home for one run. The child gets it as HOME, so ours stays.
struct EngineHome {
  TempDir dir;
  std::filesystem::path path = dir.path();
  std::string log() const { return slurp(path / ".tessivar" / "engine" / "logs" / "engine.log"); }
};

// Bounds, not waits: a sanitizer build on a loaded machine takes many
// seconds to load and write its start line, and its leak check at the exit
// many more. A served engine's whole run is killed past kRunLimit; a stop
// the test asked for may take up to kStopLimit.
inline constexpr std::chrono::seconds kStartLimit{60};
inline constexpr std::chrono::seconds kRunLimit{300};
inline constexpr std::chrono::seconds kStopLimit{60};

// The port of the first start line in `log`; 0 when there is none.
inline std::uint16_t start_port(std::string_view log) {
  constexpr std::string_view kStart = "started on 127.0.0.1:";
  auto at = log.find(kStart);
  if (at == std::string_view::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(std::string(log.substr(at + kStart.size(), 5))));
}

// The port of the engine log's start line, once it is written (0 if it
// never is).
inline std::uint16_t wait_for_start(const std::filesystem::path& log_file) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    if (std::uint16_t port = start_port(slurp(log_file)); port != 0) return port;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::uint16_t wait_for_start(const EngineHome& home) {
  return wait_for_start(home.path / ".tessivar" / "engine" / "logs" / "engine.log");
}

// The pid of the engine log's start line (0 before it is written).
inline pid_t started_pid(const std::filesystem::path& log_file) {
  std::string log = slurp(log_file);
  auto at = log.find(", pid ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(log.substr(at + 6)));
}

inline pid_t started_pid(const EngineHome& home) {
  return started_pid(home.path / ".tessivar" / "engine" / "logs" / "engine.log");
}

// An engine started in the background on a free port with the given idle
// setting (nullptr: unset) and arguments.
struct ServingEngine {
  ServingEngine(const EngineHome& home, const char* idle, std::vector<std::string> args = {"serve"}) {
    ::setenv("TESSIVAR_ENGINE_PORT", "0", 1);
    if (idle != nullptr) {
      ::setenv("TESSIVAR_ENGINE_IDLE_SECS", idle, 1);
    } else {
      ::unsetenv("TESSIVAR_ENGINE_IDLE_SECS");
    }
    began = std::chrono::steady_clock::now();
    run = std::async(std::launch::async, [&home, args] { return run_engine(args, home.path, kRunLimit); });
    port = wait_for_start(home);
    pid = started_pid(home);
  }
  ~ServingEngine() {
    if (run.valid() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready && pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
  bool running() { return run.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }
  // Waits for the exit; the seconds since start are in `after`.
  EngineRun finish(std::chrono::seconds limit) {
    if (run.wait_for(limit) != std::future_status::ready) return {};
    after = std::chrono::steady_clock::now() - began;
    return run.get();
  }

  std::chrono::steady_clock::time_point began;
  std::chrono::steady_clock::duration after{};
  std::future<EngineRun> run;
  std::uint16_t port = 0;
  pid_t pid = 0;
};

// Registers the hub in the engine's clients folder; its secret.
inline std::string hub_secret(const EngineHome& home) {
  clients::ClientRegistry registry(home.path / ".tessivar" / "engine" / "clients");
  auto hub = registry.register_app("hub", false);
  return hub ? hub->secret : std::string();
}

}  // namespace tessivar::testing
