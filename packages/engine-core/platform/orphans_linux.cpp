#include "platform/orphans.hpp"

#include "platform/helper_groups.hpp"
#include "platform/proc_fs.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tessivar::process {

namespace asio = boost::asio;

namespace {

// Counted, not a set: a pid one handle has reaped may go to our next child
// before that handle has let go of it.
struct Held {
  std::mutex mu;
  std::unordered_map<pid_t, int> count;  // under mu
  // The unheld children seen running, each with the group it was recorded
  // under (platform/helper_groups.hpp), if any; under mu.
  std::unordered_map<pid_t, std::optional<std::uint32_t>> adopted;
};

Held& held() {
  // Never destroyed: a Child may end with the program's static objects.
  static Held* const instance = new Held;
  return *instance;
}

// Our children as /proc shows them now, held ones left out.
std::vector<platform::ProcStat> unheld_children() {
  const pid_t self = ::getpid();
  std::vector<platform::ProcStat> out;
  for (const auto& p : platform::list_proc_stats()) {
    if (p.ppid == self && !held().count.contains(p.pid)) out.push_back(p);
  }
  return out;
}

// Under held().mu: no unheld child of ours can be reaped by anyone else
// meanwhile, so every pid listed stays ours.
// Each orphan's group is recorded while it runs, so that an engine that
// dies without its stop does not leave it running for good.
void reap_unheld() {
  for (const auto& p : unheld_children()) {
    if (p.state != 'Z') {
      if (!held().adopted.contains(p.pid)) {
        held().adopted.emplace(p.pid, helper_groups::add(static_cast<std::uint32_t>(p.pid)));
      }
      continue;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {}
    auto seen = held().adopted.find(p.pid);
    if (seen == held().adopted.end()) continue;
    if (seen->second) helper_groups::remove(*seen->second);
    held().adopted.erase(seen);
  }
}

// The eventfd that the SIGCHLD handler counts on; set once, before the
// handler is installed.
int exits_fd = -1;

void on_child_exit(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(exits_fd, &one, sizeof one);
  errno = saved;
}

// The descriptor that turns readable after a child of ours ended; -1 when
// SIGCHLD cannot be caught. Installs the handler on the first call.
int child_exits() {
  static const int fd = [] {
    int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) return -1;
    exits_fd = made;
    struct sigaction action {};
    action.sa_handler = on_child_exit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) return -1;
    return made;
  }();
  return fd;
}

}  // namespace

namespace held_children {

std::unique_lock<std::mutex> lock() { return std::unique_lock(held().mu); }

void hold(pid_t pid) { ++held().count[pid]; }

void let_go(pid_t pid) {
  std::lock_guard guard(held().mu);
  auto it = held().count.find(pid);
  if (it == held().count.end()) return;
  if (--it->second == 0) held().count.erase(it);
}

}  // namespace held_children

bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

void reap_orphans() {
  std::lock_guard guard(held().mu);
  reap_unheld();
}

asio::awaitable<void> reap_orphans_as_they_end(asio::thread_pool& pool) {
  const int fd = child_exits();
  if (fd < 0) co_return;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) co_return;
  asio::posix::stream_descriptor exits(co_await asio::this_coro::executor, own);
  // Ends that came before the handler was in place.
  co_await runtime::on_pool(pool, [] { reap_orphans(); });
  for (;;) {
    auto [ec] = co_await exits.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Cleared before the reap, so an end during the reap wakes us again.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
    co_await runtime::on_pool(pool, [] { reap_orphans(); });
  }
}

void end_orphans() {
  std::lock_guard guard(held().mu);
  for (const auto& p : unheld_children()) {
    if (p.state != 'Z') kill_tree(static_cast<std::uint32_t>(p.pid));
  }
  reap_unheld();
}

}  // namespace tessivar::process
