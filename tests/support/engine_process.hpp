// Runs the built tessivar-engine as a child with a given HOME and collects
// its exit status, standard output and standard error. The child is killed
// if it outlives the time limit, so a hung engine fails the test instead of
// stalling the suite.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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
inline std::vector<std::string> child_env(const std::filesystem::path& home) {
  static constexpr std::string_view kReplaced[] = {
      "HOME=", "USERPROFILE=", "TESSIVAR_TEST_OFFLINE=", "TESSIVAR_AUTH0_DOMAIN=", "TESSIVAR_BACKEND_URL=",
      "TESSIVAR_PORTAL_URL=", "DBUS_SESSION_BUS_ADDRESS="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (std::string_view prefix : kReplaced) replaced = replaced || kv.starts_with(prefix);
    if (!replaced) env.emplace_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("TESSIVAR_TEST_OFFLINE=1");
  env.push_back("TESSIVAR_AUTH0_DOMAIN=127.0.0.1:9");
  env.push_back("TESSIVAR_BACKEND_URL=http://127.0.0.1:9");
  env.push_back("TESSIVAR_PORTAL_URL=http://127.0.0.1:9");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-session-bus").string());
  return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> ptrs;
  for (auto& t : texts) ptrs.push_back(t.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

}  // namespace detail

inline EngineRun run_engine(const std::vector<std::string>& args,
                            const std::filesystem::path& home,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  EngineRun run;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argv_texts{TESSIVAR_ENGINE_BIN};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = detail::child_env(home);
  auto argv = detail::pointers(argv_texts);
  auto envp = detail::pointers(env_texts);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, TESSIVAR_ENGINE_BIN, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = spawned == 0 ? 2 : 0;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (spawned != 0) return run;

  if (open_count > 0) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (open_count == 0 && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

}  // namespace tessivar::testing
