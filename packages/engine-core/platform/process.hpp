// process: ending processes. Owns the process-tree kill that every stop of a
// child program goes through, the start-up sweep of processes left running
// from a folder, and the list of running programs. Everything here is silent:
// it reports nothing and never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tessivar::process {

// Ends the process and all its descendants forcefully, and the process group
// it leads. Blocks while it works (a few reads of /proc); asynchronous code
// runs it on the blocking pool. A process that is already gone, an id no
// process has, or a refused signal all end the same way: silently.
void kill_tree(std::uint32_t pid);
// The same for a process seen in a listing that is not our child: only
// while `pid` is still the process that began at `start_time` (clock ticks
// after boot, as /proc gives it), so a pid handed to another since is left alone.
void kill_tree(std::uint32_t pid, std::uint64_t start_time);

// Ends every member of the process group `pgid` with SIGKILL, silently; our
// own group and ids that name no group are left alone. Only for a group led
// by a child of ours not yet reaped: while it holds the id, the id can name
// no one else's group.
void kill_group(std::uint32_t pgid);

// Ends (with kill_tree) every running process whose program file lies under
// `folder`, compared by path components. No process is exempt, the caller
// included. Processes whose program path cannot be read are skipped.
void kill_under(const std::filesystem::path& folder);

struct RunningProgram {
  std::uint32_t pid = 0;
  std::filesystem::path exe;  // as the kernel reports it
};

// A fresh list of running processes with a readable program path.
std::vector<RunningProgram> running_programs();

}  // namespace tessivar::process
