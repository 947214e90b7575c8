#include "platform/run_mark.hpp"

#include "base/ascii.hpp"
#include "base/programs.hpp"
#include "crypto/uuid.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/pidfd.hpp"
#include "platform/proc_fs.hpp"

#include <unistd.h>
#include <climits>
#include <csignal>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace tessivar::process::run_mark {
namespace {

// The kernel bounds a process's arguments and environment together by a
// quarter of the stack limit; this covers the usual 8 MiB limit's 2 MiB.
constexpr std::size_t kEnvironmentCap = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kPollStep{20};

struct RunId {
  pid_t pid = 0;
  std::uint64_t start = 0;
};

std::optional<RunId> parse_run(std::string_view id) {
  const auto first = id.find('-');
  const auto last = id.rfind('-');
  if (first == std::string_view::npos || first == last || first == 0) return std::nullopt;
  auto pid = ascii::parse_u64(id.substr(first + 1, last - first - 1), static_cast<std::uint64_t>(INT_MAX));
  auto start = ascii::parse_u64(id.substr(last + 1), UINT64_MAX);
  if (!pid || *pid == 0 || !start) return std::nullopt;
  return RunId{static_cast<pid_t>(*pid), *start};
}

// Still the process that was seen: the pid not reused, not yet ended.
bool still_there(const platform::ProcStat& seen) {
  auto now = platform::read_proc_stat(seen.pid);
  return now && now->start_time == seen.start_time && now->state != 'Z';
}

// Signals one process through a pidfd opened and checked against the start
// seen, so a pid handed on meanwhile is never hit.
void signal_one(const platform::ProcStat& seen, int sig) {
  platform::Fd pidfd(platform::pidfd_open(seen.pid));
  if (!pidfd || !still_there(seen)) return;
  platform::pidfd_send_signal(pidfd.get(), sig);
}

// A group is signalled whole only when every live member is a leftover: a
// group id is never handed out while a member lives, so the signal reaches
// none but them. Otherwise each leftover is signalled alone.
void signal_left(const std::vector<platform::ProcStat>& left, int sig) {
  std::set<pid_t> left_pids;
  for (const auto& p : left) left_pids.insert(p.pid);
  std::map<pid_t, bool> whole;  // by group: nothing but leftovers in it
  for (const auto& p : left) whole.emplace(p.pgid, true);
  for (const auto& p : platform::list_proc_stats()) {
    auto it = whole.find(p.pgid);
    if (it != whole.end() && p.state != 'Z' && !left_pids.contains(p.pid)) it->second = false;
  }
  const pid_t own_group = ::getpgrp();
  for (const auto& [group, only_left] : whole) {
    if (only_left && group > 0 && group != own_group) ::kill(-group, sig);
  }
  for (const auto& p : left) {
    auto it = whole.find(p.pgid);
    if (!it->second || p.pgid <= 0 || p.pgid == own_group) signal_one(p, sig);
  }
}

std::vector<platform::ProcStat> find_left(bool own_run) {
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  const std::string& own = this_run();
  std::vector<platform::ProcStat> left;
  for (const auto& p : platform::list_proc_stats()) {
    if (p.pid == self || p.state == 'Z') continue;
    // Another user's environment is never read.
    auto owner = platform::read_proc_owner(p.pid);
    if (!owner || *owner != me) continue;
    auto block = platform::read_small_file("/proc/" + std::to_string(p.pid) + "/environ", kEnvironmentCap);
    if (!block) continue;
    auto run = run_in_environment(*block);
    if (!run) continue;
    if (*run == own ? !own_run : run_alive(*run)) continue;
    // An engine or hub that a helper started lives its own life; what it
    // inherited names the run that started it, not a helper of it.
    if (auto exe = platform::read_proc_exe(p.pid);
        exe && (platform::is_program(*exe, programs::kEngine) || platform::is_program(*exe, programs::kHub)))
      continue;
    left.push_back(p);
  }
  return left;
}

}  // namespace

const std::string& this_run() {
  static const std::string id = [] {
    const pid_t self = ::getpid();
    auto stat = platform::read_proc_stat(self);
    return crypto::uuid_v4() + "-" + std::to_string(self) + "-" + std::to_string(stat ? stat->start_time : 0);
  }();
  return id;
}

std::pair<std::string, std::optional<std::string>> helper_env() { return {std::string(kVariable), this_run()}; }

bool run_alive(std::string_view id) {
  auto run = parse_run(id);
  if (!run) return true;
  auto stat = platform::read_proc_stat(run->pid);
  return stat && stat->start_time == run->start && stat->state != 'Z';
}

std::optional<std::string> run_in_environment(std::string_view block) {
  const std::string prefix = std::string(kVariable) + "=";
  while (!block.empty()) {
    const auto end = block.find('\0');
    std::string_view entry = block.substr(0, end);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void end_left(bool own_run, std::chrono::milliseconds grace) {
  std::vector<platform::ProcStat> left = find_left(own_run);
  if (left.empty()) return;
  signal_left(left, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::erase_if(left, [](const platform::ProcStat& p) { return !still_there(p); });
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollStep);
  }
  if (!left.empty()) signal_left(left, SIGKILL);
}

}  // namespace tessivar::process::run_mark
