#include "platform/spawn.hpp"

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/orphans.hpp"
#include "platform/pidfd.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tessivar::process {
namespace {

constexpr const char* kDefaultPath = "/bin:/usr/bin";

// Everything the child needs, built before it exists: after fork only
// async-signal-safe calls are allowed, so nothing may be allocated there.
struct Plan {
  std::string exe;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::array<platform::Fd, 3> child_ends;  // empty: inherit our own stream
  std::array<platform::Fd, 3> our_ends;    // pipe ends we keep
};

SpawnError error_for(const SpawnOptions& o, int err) {
  return {err, "Could not start " + utf8::path_text(o.program) + ": " + os_error::text(err)};
}

// Moves a descriptor to 3 or above, close-on-exec, so that placing the
// child's stdio on 0..2 never overwrites a descriptor still to be placed.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

std::vector<std::string> child_environment(const SpawnOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : o.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string search = kDefaultPath;
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) search = kv.substr(5);
  std::string_view rest = search;
  while (true) {
    auto cut = rest.find(':');
    std::string dir(rest.substr(0, cut));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (platform::is_regular_file(candidate, platform::LastLink::Follow) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (cut == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(cut + 1);
  }
}

// Opens the child's end of one stream (and our end of a pipe); errno on failure.
int open_stream(const Stdio& s, int target, Plan& plan) {
  int fd = -1;
  switch (s.kind) {
    case Stdio::Kind::Inherit: return 0;
    case Stdio::Kind::Null: fd = ::open("/dev/null", O_RDWR | O_CLOEXEC); break;
    case Stdio::Kind::AppendFile:
      fd = target == 0 ? ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC)
                       : ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      break;
    case Stdio::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errno;
      int child = target == 0 ? p[0] : p[1];
      int ours = target == 0 ? p[1] : p[0];
      plan.our_ends[target].reset(above_stdio(ours));
      fd = child;
      break;
    }
  }
  if (fd < 0) return errno;
  fd = above_stdio(fd);
  if (fd < 0) return errno;
  plan.child_ends[target].reset(fd);
  return 0;
}

Result<Plan, SpawnError> make_plan(const SpawnOptions& o) {
  Plan plan;
  plan.env_storage = child_environment(o);
  auto exe = find_program(o.program.native(), plan.env_storage);
  if (!exe) return Err(error_for(o, ENOENT));
  plan.exe = std::move(*exe);

  plan.argv_storage.push_back(o.program.native());
  plan.argv_storage.insert(plan.argv_storage.end(), o.args.begin(), o.args.end());
  for (auto& a : plan.argv_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  const Stdio* streams[3] = {&o.in, &o.out, &o.err};
  for (int i = 0; i < 3; ++i)
    if (int err = open_stream(*streams[i], i, plan)) return Err(error_for(o, err));
  return plan;
}

// posix_spawn covers everything but the parent-death signal.
int launch_spawn(const SpawnOptions& o, Plan& plan, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; ++i)
    if (plan.child_ends[i]) posix_spawn_file_actions_adddup2(&fa, plan.child_ends[i].get(), i);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  // Descriptors opened without O_CLOEXEC elsewhere in the process still
  // never reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.grouping == Grouping::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  int err = ::posix_spawn(&pid, plan.exe.c_str(), &fa, &attr, plan.argv.data(), plan.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return err;
}

[[noreturn]] void child_fail(int report_fd) {
  int err = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child_exec(const SpawnOptions& o, Plan& plan, pid_t parent, int report_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (o.grouping == Grouping::NewSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fail(report_fd);
  if (o.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
    // The parent may have died before the signal was armed; then no signal
    // will ever come, and we would live on as an orphan.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i)
    if (plan.child_ends[i] && ::dup2(plan.child_ends[i].get(), i) < 0) child_fail(report_fd);
  if (o.cwd && ::chdir(o.cwd->c_str()) != 0) child_fail(report_fd);
  if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.exe.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(report_fd);
}

int launch_fork(const SpawnOptions& o, Plan& plan, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  platform::Fd read_end(report[0]), write_end(report[1]);

  // Signals stay blocked across fork so no handler of ours runs in the child
  // before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t parent = ::getpid();
  pid = ::fork();
  if (pid == 0) child_exec(o, plan, parent, write_end.get());
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fork_err;

  write_end.reset();
  int child_err = 0;
  ssize_t n;
  do { n = ::read(read_end.get(), &child_err, sizeof child_err); } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // closed by a successful exec
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return child_err ? child_err : EIO;
}

ExitStatus from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, 0};
  return {-1, info.si_status};
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) { return find_program(name, child_environment({})); }

Result<Child, SpawnError> spawn(const SpawnOptions& options) {
  auto plan = make_plan(options);
  if (!plan) return Err(std::move(plan).error());
  pid_t pid = 0;
  int err = 0;
  {
    // Counted as held within the launch: a child that ends at once is never
    // reaped as an orphan before its handle exists.
    auto launching = held_children::lock();
    err = options.die_with_parent ? launch_fork(options, *plan, pid) : launch_spawn(options, *plan, pid);
    if (!err) held_children::hold(pid);
  }
  if (err) return Err(error_for(options, err));

  Child child;
  child.pid_ = pid;
  child.pidfd_.reset(platform::pidfd_open(pid));
  child.stdin_pipe = std::move(plan->our_ends[0]);
  child.stdout_pipe = std::move(plan->our_ends[1]);
  child.stderr_pipe = std::move(plan->our_ends[2]);
  return child;
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  release();
  stdin_pipe = std::move(other.stdin_pipe);
  stdout_pipe = std::move(other.stdout_pipe);
  stderr_pipe = std::move(other.stderr_pipe);
  pid_ = std::exchange(other.pid_, 0);
  pidfd_ = std::move(other.pidfd_);
  status_ = std::exchange(other.status_, std::nullopt);
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !status_) held_children::let_go(pid_);
  pid_ = 0;
}

void Child::reaped(ExitStatus status) {
  status_ = status;
  held_children::let_go(pid_);
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  siginfo_t info{};
  int rc;
  do { rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG); } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    reaped(ExitStatus{});  // reaped elsewhere: the status is lost
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  reaped(from_siginfo(info));
  return status_;
}

bool Child::has_ended() {
  if (status_ || pid_ <= 0) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid != 0;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  siginfo_t info{};
  int rc;
  do { rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED); } while (rc < 0 && errno == EINTR);
  reaped(rc < 0 ? ExitStatus{} : from_siginfo(info));
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto st = try_wait()) return st;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The pidfd turns readable when the child ends; without one, poll slowly.
    int slice = static_cast<int>(std::min<long long>(left.count(), pidfd_ ? left.count() : 10));
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      ::poll(nullptr, 0, slice);
    }
  }
}

void Child::kill() {
  // Once reaped the pid may belong to someone else. The root is not killed
  // on its own first: its children would be reparented out of the tree.
  if (pid_ <= 0 || try_wait()) return;
  kill_tree(static_cast<std::uint32_t>(pid_));
}

}  // namespace tessivar::process
