// mcp link: the JSON-RPC connection to one running server over its standard
// streams (the McpConnection of its record). Owns the line writer with its
// time limit, requests with their ids, pending entries and time-outs, the
// standard-output reader that routes what the server prints, the initialize
// handshake and the paged tool listing.
#pragma once

#include "mcp/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tessivar::process {
class PipeLineReader;
class PipeWriter;
}// namespace tessivar::process

namespace tessivar::mcp {

class LineBudget;
class McpManager;

// Makes the link's strand on `executor`, where its reader runs, and gives
// it the child's input, whose writes fail after `write_limit`; before
// anything uses the link.
void open_link(McpConnection& connection, const boost::asio::any_io_executor& executor,
               std::unique_ptr<process::PipeWriter> input, std::chrono::milliseconds write_limit);

// Closes the child's input for good (a stop, the exit): a write stuck on a
// child that stopped reading is cancelled rather than waited for, and the
// lines still queued fail with "The server is not running.". Returns once
// the pipe is closed.
boost::asio::awaitable<void> close_input(McpConnection& connection);

// Writes one message as one compact line and logs it on "out". Fails with
// "The server is not running." once the input is closed (or while it is
// being closed), and with "Write failed: ..." when the pipe refuses the line
// or the child does not take it within the link's write limit (the input
// is then closed: a line cut short would spoil every later one). Lines sent
// at once are written together, in the order they came, one writer at a
// time, by a task on the executor of the sender that found none writing:
// a lone sender's line is written on its own thread.
boost::asio::awaitable<Status<Failure>> send_line(McpManager& manager, const std::string& name, McpServer& record,
                                                  const nlohmann::json& message);

// Sends one request and waits for its answer, at most `timeout` after its
// line was written, on the caller's executor: the reader hands the answer
// over there in one post. Its pending entry goes when the wait ends,
// however it ends (a caller that gives up included), so a late answer
// finds none. Awaited from an executor that runs one step at a time (an
// I/O thread's context, a strand).
boost::asio::awaitable<ReplyOutcome> request(McpManager& manager, const std::string& name, McpServer& record,
                                             std::string_view method, nlohmann::json params,
                                             std::chrono::seconds timeout);

// The reader of the server's standard output, for the process's life, run
// on the link's strand: each line logged ("in" for an object, "stdout" for anything else) and handled;
// the server's own requests are answered before the next line is read. A
// message cut at the line cap fails every request still waiting. Each line
// takes its place in `budget` first, and the repeats of a notification are
// logged as one line with their count (mcp/intake.hpp).
boost::asio::awaitable<void> read_stdout(std::shared_ptr<McpManager> manager, std::string name,
                                         std::unique_ptr<process::PipeLineReader> out,
                                         std::shared_ptr<McpServer> record, std::shared_ptr<LineBudget> budget);

// initialize, notifications/initialized, the first listing and "Ready: <n>
// tools."; a refused or failed initialize marks the record "error" and ends
// its process tree, unless the server is being stopped.
boost::asio::awaitable<void> handshake(std::shared_ptr<McpManager> manager, std::string name,
                                       std::shared_ptr<McpServer> record);

// Lists the server's tools page by page (at most kMaxToolPages) and, while
// the record is starting or running, makes it "running" with them. Waits
// for a listing of the same record in progress: one runs at a time.
boost::asio::awaitable<void> refresh_tools(std::shared_ptr<McpManager> manager, std::string name,
                                           std::shared_ptr<McpServer> record);

}  // namespace tessivar::mcp
