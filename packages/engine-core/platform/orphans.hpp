// process orphans: the engine as the reaper of its descendants' orphans. A
// helper that a child leaves behind (one that left its parent's process
// group, say) is re-parented to us instead of to init, reaped as it ends and
// ended with our stop; its group is recorded while it runs
// (platform/helper_groups.hpp). Children that a Child handle holds are never
// touched here: their waits and their exit statuses stay their handle's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>
#include <mutex>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::process {

// Makes this process the child subreaper of its descendants
// (PR_SET_CHILD_SUBREAPER); false when the kernel refuses.
bool adopt_orphans();

// Reaps every ended child of ours that no Child handle holds: orphans
// re-parented to us, and children whose handle was dropped. Blocks while it
// reads /proc; never waits for a child to end.
void reap_orphans();

// Reaps as children end, for the life of the process: each SIGCHLD (caught
// with SA_RESTART, so the blocking calls of other threads carry on, and
// SA_NOCLDSTOP, so the stops of a tree kill wake nobody) runs reap_orphans
// on the pool. Ends at once when the signal cannot be caught.
boost::asio::awaitable<void> reap_orphans_as_they_end(boost::asio::thread_pool& pool);

// Ends the tree of every running child of ours that no Child handle holds,
// then reaps what has ended. For the engine's stop.
void end_orphans();

// For spawn and Child: a child is held from its launch to its reap. Spawn
// counts it under this lock, which the reaper holds while it decides, so a
// child that ends at once is never taken for an orphan.
namespace held_children {
std::unique_lock<std::mutex> lock();
void hold(pid_t pid);  // under lock()
void let_go(pid_t pid);
}  // namespace held_children

}  // namespace tessivar::process
