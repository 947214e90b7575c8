// mcp companions: the tasks that serve one running server process: the
// standard-error reader and the exit watcher, which owns the child and winds
// the record down once the process ends (the standard-output reader and the
// handshake are the link's, mcp/link.hpp). Each is spawned by start_server
// and ends by itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tessivar::process {
class Child;
class PipeLineReader;
}  // namespace tessivar::process

namespace tessivar::mcp {

class LineBudget;
class McpManager;
class McpServer;

// Logs every non-blank line of standard error on "stderr", its end trimmed;
// each line takes its place in `budget` (mcp/intake.hpp) first.
boost::asio::awaitable<void> read_stderr(std::shared_ptr<McpManager> manager, std::string name,
                                         std::unique_ptr<process::PipeLineReader> err,
                                         std::shared_ptr<LineBudget> budget);

// Waits for the child's end without holding a thread, reaps it, then fails
// the waiting requests, closes the input, records "stopped" or "error",
// logs the exit, raises the exit signal and publishes "mcp.changed".
boost::asio::awaitable<void> watch_exit(process::Child child, std::string name, std::shared_ptr<McpServer> record,
                                        std::shared_ptr<McpManager> manager);

}  // namespace tessivar::mcp
