// process::run_captured: one short run of a tool whose output we read (such
// as nvidia-smi), bounded as a whole by one time limit. At the limit the
// child is killed with its tree and reaped, so a tool that hangs never
// leaves a process behind per call.
#pragma once

#include "platform/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tessivar::process {

struct Captured {
  std::string out;  // raw bytes; callers decode
  std::string err;
  ExitStatus status;
};

// Runs `options` with stdin from /dev/null and both outputs on pipes; the
// output and exit status, or nothing when the program could not start or
// `limit` passed first.
boost::asio::awaitable<std::optional<Captured>> run_captured(SpawnOptions options, std::chrono::milliseconds limit);

}  // namespace tessivar::process
