#include "platform/process.hpp"

#include "paths/compare.hpp"
#include "platform/fd.hpp"
#include "platform/proc_fs.hpp"

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <map>
#include <optional>
#include "platform/pidfd.hpp"

namespace tessivar::process {
namespace {

// Each round lists /proc once; a tree that keeps forking faster than we can
// stop it is cut off here rather than walked for ever.
constexpr int kMaxRounds = 32;

struct Target {
  platform::Fd pidfd;  // may be empty: then the pid is signalled
  pid_t pid = 0;
};

// Signals through the pidfd, so a pid reused after the walk is never hit.
void send(const Target& t, int sig) {
  if (t.pidfd) {
    platform::pidfd_send_signal(t.pidfd.get(), sig);
    return;
  }
  ::kill(t.pid, sig);
}

// Pins the process seen in the listing: the pidfd refers to whoever holds
// the pid now, so the start time is compared again after opening it.
std::optional<Target> pin(const platform::ProcStat& seen) {
  Target t;
  t.pid = seen.pid;
  // Without a pidfd (an old kernel, or out of descriptors) the pid is
  // signalled directly, still checked against the start time below.
  int fd = platform::pidfd_open(seen.pid);
  if (fd < 0 && errno == ESRCH) return std::nullopt;
  t.pidfd.reset(fd);
  auto now = platform::read_proc_stat(seen.pid);
  if (!now || now->start_time != seen.start_time) return std::nullopt;
  return t;
}

}  // namespace

namespace {

void kill_tree_of(std::uint32_t pid_value, std::optional<std::uint64_t> expected_start) {
  // 0 and values past INT_MAX would turn into "our group" or a group id.
  if (pid_value == 0 || pid_value > static_cast<std::uint32_t>(INT_MAX)) return;
  const pid_t root = static_cast<pid_t>(pid_value);
  const pid_t self = ::getpid();

  // Stop every member first: a stopped process can neither fork nor exit, so
  // no child is reparented away from the tree while we are still walking it.
  std::map<pid_t, Target> tree;
  std::optional<platform::ProcStat> root_stat;
  for (int round = 0; round < kMaxRounds; ++round) {
    auto procs = platform::list_proc_stats();
    std::multimap<pid_t, const platform::ProcStat*> children;
    const platform::ProcStat* root_seen = nullptr;
    for (const auto& p : procs) {
      children.emplace(p.ppid, &p);
      if (p.pid == root) root_seen = &p;
    }
    if (!root_seen) break;
    if (expected_start && root_seen->start_time != *expected_start) break;
    if (!root_stat) root_stat = *root_seen;
    if (root_seen->start_time != root_stat->start_time) break;

    bool grew = false;
    std::vector<const platform::ProcStat*> queue{root_seen};
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const auto* p = queue[i];
      auto [lo, hi] = children.equal_range(p->pid);
      for (auto it = lo; it != hi; ++it) queue.push_back(it->second);
      if (tree.contains(p->pid)) continue;
      auto t = pin(*p);
      if (!t) continue;
      if (p->pid != self) send(*t, SIGSTOP);
      tree.emplace(p->pid, std::move(*t));
      grew = true;
    }
    if (!grew) break;
  }

  for (const auto& [pid, t] : tree)
    if (pid != self) send(t, SIGKILL);

  // Kill the group too: a grandchild whose parent already exited is
  // reparented and escapes the tree walk, but stays in the group. Never our
  // own group, which would take the engine down with it.
  if (root_stat && root_stat->pgid == root) kill_group(pid_value);

  if (tree.contains(self)) send(tree.at(self), SIGKILL);
}

}  // namespace

void kill_tree(std::uint32_t pid) { kill_tree_of(pid, std::nullopt); }

void kill_tree(std::uint32_t pid, std::uint64_t start_time) { kill_tree_of(pid, start_time); }

void kill_group(std::uint32_t pgid) {
  // 0 and values past INT_MAX would turn into "our group" or "everyone".
  if (pgid == 0 || pgid > static_cast<std::uint32_t>(INT_MAX)) return;
  const pid_t group = static_cast<pid_t>(pgid);
  if (group == ::getpgrp()) return;
  ::kill(-group, SIGKILL);
}

std::vector<RunningProgram> running_programs() {
  std::vector<RunningProgram> out;
  for (pid_t pid : platform::list_pids()) {
    auto exe = platform::read_proc_exe(pid);
    if (!exe) continue;
    out.push_back({static_cast<std::uint32_t>(pid), std::move(*exe)});
  }
  return out;
}

void kill_under(const std::filesystem::path& folder) {
  // The kernel reports program paths with links resolved, so a folder
  // reached through a link is compared in that form as well.
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(folder, ec);
  if (ec) canonical = folder;
  for (const auto& p : running_programs()) {
    if (paths::lies_under(p.exe, folder) || paths::lies_under(p.exe, canonical)) kill_tree(p.pid);
  }
}

}  // namespace tessivar::process
