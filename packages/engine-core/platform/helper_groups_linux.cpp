#include "platform/helper_groups.hpp"

#include "files/log.hpp"
#include "files/state_file.hpp"
#include "json/record.hpp"
#include "platform/files.hpp"
#include "platform/proc_fs.hpp"
#include "platform/process.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>
#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tessivar::process {

// The file: the boot the start times count from, and the groups.
struct SavedHelperGroups {
  std::string boot;
  std::vector<GroupMark> groups;
};

constexpr auto json_shape(const GroupMark*) {
  return json::record<GroupMark>("GroupMark", json::field("pgid", &GroupMark::pgid),
                                 json::field("sid", &GroupMark::sid), json::field("start", &GroupMark::start));
}

constexpr auto json_shape(const SavedHelperGroups*) {
  return json::record<SavedHelperGroups>("HelperGroups", json::field("boot", &SavedHelperGroups::boot),
                                         json::field("groups", &SavedHelperGroups::groups));
}

namespace {

// Start times count clock ticks from the boot, so a record is read only on
// the boot that wrote it; no process of an earlier boot still runs anyway.
std::string current_boot() {
  auto text = platform::read_small_file("/proc/sys/kernel/random/boot_id", 128);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return std::move(*text);
}

struct HelperLedger {
  std::mutex mu;
  // Everything below under mu; `file` set once by open().
  std::unique_ptr<files::StateFile> file;
  boost::asio::thread_pool* pool = nullptr;
  std::string boot;
  std::map<std::uint32_t, std::pair<GroupMark, int>> groups;  // by pgid: the mark and its holders
  bool write_posted = false;
  bool write_failed_logged = false;
  // Held across a write, so writes land in the order of their snapshots.
  std::mutex write_mu;
};

HelperLedger& helper_ledger() {
  // Never destroyed: a helper may end with the program's static objects.
  static HelperLedger* const instance = new HelperLedger;
  return *instance;
}

std::string ledger_bytes(const HelperLedger& l) {
  SavedHelperGroups saved{l.boot, {}};
  for (const auto& [pgid, held] : l.groups) saved.groups.push_back(held.first);
  return json::write_compact(saved);
}

void write_ledger() {
  HelperLedger& l = helper_ledger();
  std::lock_guard turn(l.write_mu);
  std::string bytes;
  {
    std::lock_guard lock(l.mu);
    l.write_posted = false;
    bytes = ledger_bytes(l);
  }
  auto saved = l.file->save(bytes);
  std::lock_guard lock(l.mu);
  if (saved || l.write_failed_logged) return;
  l.write_failed_logged = true;
  main::log("helper groups: " + l.file->path().string() + " cannot be written: " + saved.error());
}

// Under l.mu. The writes go to the pool: the callers include the engine's
// event loop, which must not wait for the disk.
void post_write(HelperLedger& l) {
  if (l.write_posted) return;
  l.write_posted = true;
  boost::asio::post(*l.pool, [] { write_ledger(); });
}

void end_left(const std::vector<GroupMark>& groups) {
  const auto procs = platform::list_proc_stats();
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  for (const GroupMark& mark : groups) {
    if (static_cast<pid_t>(mark.pgid) == own_group) continue;
    for (pid_t pid : left_by(mark, procs)) {
      if (pid == self) continue;
      auto owner = platform::read_proc_owner(pid);
      if (!owner || *owner != me) continue;
      const auto seen = std::find_if(procs.begin(), procs.end(), [&](const auto& p) { return p.pid == pid; });
      kill_tree(static_cast<std::uint32_t>(pid), seen->start_time);
    }
  }
}

}  // namespace

std::optional<GroupMark> mark_group_of(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  auto member = platform::read_proc_stat(static_cast<pid_t>(pid));
  if (!member) return std::nullopt;
  GroupMark mark{static_cast<std::uint32_t>(member->pgid), static_cast<std::uint32_t>(member->sid), member->start_time};
  if (member->pgid == member->pid) return mark;
  // The leader, when it is still there, began first.
  if (auto leader = platform::read_proc_stat(member->pgid); leader && leader->pgid == member->pgid)
    mark.start = leader->start_time;
  return mark;
}

std::vector<pid_t> left_by(const GroupMark& mark, const std::vector<platform::ProcStat>& procs) {
  if (mark.pgid == 0 || mark.pgid > static_cast<std::uint32_t>(INT_MAX)) return {};
  const auto pgid = static_cast<pid_t>(mark.pgid);
  const auto sid = static_cast<pid_t>(mark.sid);
  for (const auto& p : procs) {
    // The id cannot be handed out again while our group still uses it; a
    // process under it that is not our leader came after our group ended.
    if (p.pid == pgid && p.start_time != mark.start) return {};
  }
  std::vector<pid_t> left;
  for (const auto& p : procs) {
    if (p.pgid != pgid || p.sid != sid || p.start_time < mark.start || p.state == 'Z') continue;
    left.push_back(p.pid);
  }
  return left;
}

namespace helper_groups {

void open(std::filesystem::path file, boost::asio::thread_pool& pool, bool end_leftovers) {
  auto state = std::make_unique<files::StateFile>(std::move(file));
  const std::string boot = current_boot();
  if (auto bytes = state->load()) {
    auto saved = json::read<SavedHelperGroups>(*bytes);
    if (!saved) {
      state->mark_unreadable();
    } else if (end_leftovers && !boot.empty() && saved->boot == boot && !saved->groups.empty()) {
      end_left(saved->groups);
    }
  }
  HelperLedger& l = helper_ledger();
  std::lock_guard turn(l.write_mu);
  std::lock_guard lock(l.mu);
  l.file = std::move(state);
  l.pool = &pool;
  l.boot = boot;
  l.groups.clear();
  // Cleared before any helper starts.
  if (auto saved = l.file->save(ledger_bytes(l)); !saved) {
    l.write_failed_logged = true;
    main::log("helper groups: " + l.file->path().string() + " cannot be written: " + saved.error());
  }
}

std::optional<std::uint32_t> add(std::uint32_t pid) {
  HelperLedger& l = helper_ledger();
  {
    std::lock_guard lock(l.mu);
    if (!l.file) return std::nullopt;
  }
  auto mark = mark_group_of(pid);
  if (!mark) return std::nullopt;
  std::lock_guard lock(l.mu);
  auto [it, added] = l.groups.try_emplace(mark->pgid, *mark, 0);
  ++it->second.second;
  if (added) post_write(l);
  return mark->pgid;
}

void remove(std::uint32_t pgid) {
  HelperLedger& l = helper_ledger();
  std::lock_guard lock(l.mu);
  auto it = l.groups.find(pgid);
  if (it == l.groups.end()) return;
  if (--it->second.second > 0) return;
  l.groups.erase(it);
  post_write(l);
}

}  // namespace helper_groups

}  // namespace tessivar::process
