// process helper groups: the process groups that the engine's helpers run
// in (MCP servers, Darovo runners, the orphans the engine adopts), recorded
// in a small file, so that what a run left when it died without its stop
// (SIGKILL, a crash: the helpers die with it, what they started lives on)
// is ended by the next run's start. Process ids are reused, so a group is
// recorded with what tells it apart from a later one under the same id,
// and only processes that still fit it are ever signalled.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::platform {
struct ProcStat;
}

namespace tessivar::process {

// One recorded group.
struct GroupMark {
  std::uint32_t pgid = 0;
  // A group never leaves its session, and a process joins a group only
  // within its own session.
  std::uint32_t sid = 0;
  // When the group's leader began (clock ticks after boot, as /proc gives
  // it); when the leader had already gone at the record, the recorded
  // member's start.
  std::uint64_t start = 0;
  bool operator==(const GroupMark&) const = default;
};

// The mark of the group that the live process `pid` belongs to, from /proc.
std::optional<GroupMark> mark_group_of(std::uint32_t pid);

// The processes of `procs` that the group `mark` left behind:
// - while a process holds the group's id as its pid it leads the group, and
//   it must be the leader recorded (the same start): otherwise the id now
//   names someone else's group, and nothing of it is taken;
// - with the leader gone, the members that began at or after the recorded
//   start, in the recorded session (what an unrelated group that took the
//   id after ours had emptied could hardly be);
// zombies left out. The caller checks the owner of each.
std::vector<pid_t> left_by(const GroupMark& mark, const std::vector<platform::ProcStat>& procs);

// The record of this process's helper groups, one per process. Until open()
// the other calls do nothing, so programs and tests that never open it
// record nothing.
namespace helper_groups {

// At start-up, before any helper starts: with `end_leftovers` (the last run
// did not stop cleanly), ends (process::kill_tree) what the groups recorded
// in `file` by an earlier run on this boot still hold, as far as left_by
// allows and only this user's processes; then clears the file and keeps it
// from here on; its writes run on `pool`. Blocks while it reads /proc.
void open(std::filesystem::path file, boost::asio::thread_pool& pool, bool end_leftovers);

// Records the group of `pid`, a child of ours not yet reaped or an orphan
// we adopted; a group recorded already counts one more holder. The group
// id recorded; nothing before open() or when `pid` is gone.
std::optional<std::uint32_t> add(std::uint32_t pid);

// One holder of the group `pgid` is done with it (its leader's group was
// ended, or the adopted orphan reaped); the last one takes it out.
void remove(std::uint32_t pgid);

}  // namespace helper_groups

}  // namespace tessivar::process
