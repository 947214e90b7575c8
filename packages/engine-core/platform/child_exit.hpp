// process::ended: waiting for a child's end without holding a thread. A
// child that ends stays a zombie until it is reaped, so whoever starts a
// program it does not otherwise wait for (an MCP server, the hub's engine,
// an app the engine hands work to) awaits this or hands it to
// reap_in_background.
#pragma once

#include "platform/spawn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tessivar::process {

// Completes once `child` has ended and been reaped. `on_end` runs once, as
// soon as the end is known: before the reap where the child's pidfd reports
// it, so a pid can leave a caller's records before the system may give it
// to another process; else (kernels before 5.3) right after the reap.
boost::asio::awaitable<ExitStatus> ended(Child& child, std::function<void()> on_end = {});

// Keeps a program that was started and is never waited for until it ends,
// on `reaper`, so it is reaped rather than left a zombie.
void reap_in_background(const boost::asio::any_io_executor& reaper, Child child);

}  // namespace tessivar::process
