// process::ended: waiting for a child's end without holding a thread. A
// child that ends stays a zombie until it is reaped, so whoever starts a
// program it does not otherwise wait for (an MCP server, the hub's engine)
// awaits this to reap it.
#pragma once

#include "platform/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tessivar::process {

// Completes once `child` has ended and been reaped. `on_end` runs once, as
// soon as the end is known: before the reap where the child's pidfd reports
// it, so a pid can leave a caller's records before the system may give it
// to another process; else (kernels before 5.3) right after the reap.
boost::asio::awaitable<ExitStatus> ended(Child& child, std::function<void()> on_end = {});

}  // namespace tessivar::process
