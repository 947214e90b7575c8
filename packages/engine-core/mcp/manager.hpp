// mcp manager: the one object that holds the user's MCP servers. Owns the
// server table (the records the manager started, under a FIFO asynchronous
// lock), mcp.json (every read, on the blocking pool, and every
// read-change-write, under its file lock), the synchronisation of the table
// with the file, the first-use start, the stop sequence, the per-name logs
// and the set of live children that the engine's exit kills whatever else
// is going on.
#pragma once

#include "base/result.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "records/mcp.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/events.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::mcp {

// The waits of a stop; tests shorten them.
struct McpTiming {
  // After the input is closed, for the server to end by itself.
  std::chrono::milliseconds stop_wait{1500};
  // After its process tree was killed.
  std::chrono::milliseconds kill_wait{5000};
  // A request waits this long for its answer, counted from the end of its
  // line's write; the texts name the whole seconds.
  std::chrono::seconds initialize_timeout{90};
  std::chrono::seconds list_page_timeout{30};
  std::chrono::seconds call_timeout{300};
  // A call to a server still starting waits this long for it to run.
  std::chrono::milliseconds start_wait{90000};
  // A line the child does not take within this fails, so a server that
  // stopped reading never holds its writer (and everyone behind it) for good.
  std::chrono::milliseconds write_limit{30000};
};

// A name's log never holds more lines than this; a line's text is cut at
// kLogTextBytes (plus the marker that says how much was cut).
inline constexpr std::size_t kLogLines = 2000;
inline constexpr std::size_t kLogTextBytes = 4000;

// The text unchanged when it fits, else its first kLogTextBytes (at a
// character boundary) and " … [N bytes omitted]". `dropped` counts bytes
// that followed `text` in its line and were never kept.
std::string clip_log_text(std::string text, std::uint64_t dropped = 0);

// Servers running at once; a start past it is refused. Each holds three
// pipe ends and a pidfd here, and hundreds used to exhaust the descriptors
// that the engine's own sockets need.
inline constexpr std::size_t kMaxRunningServers = 64;

using ServerTable = std::unordered_map<std::string, std::shared_ptr<McpServer>>;

// What a change made of mcp.json as read: write it, or keep it as it is.
enum class Edited { kWrite, kKeep };
// Changes the file as read, or gives the sentence that refuses the change.
using FileChange = std::function<Result<Edited, std::string>(records::McpFile&)>;
// The code of every failed change of mcp.json or of the servers it names.
inline constexpr std::string_view kChangeFailed = "mcp_failed";

class McpManager : public std::enable_shared_from_this<McpManager> {
 public:
  McpManager(std::filesystem::path config_path, std::string version, runtime::EventBus events,
             boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking, McpTiming timing);

  const std::string version;  // the engine's, sent as the client's version
  const runtime::EventBus events;
  // Where the servers' companion tasks run.
  const boost::asio::any_io_executor executor;
  // For the blocking process-tree kill of a stop.
  boost::asio::thread_pool& blocking;
  const McpTiming timing;

  // Set by the first-use start and by the reload and restart routes; never
  // cleared. Before it is set, an apply only announces the change.
  std::atomic<bool> started{false};

  // Where mcp.json lives, for the list to show.
  const std::filesystem::path& config_file() const { return config_path_; }
  // mcp.json as it is now, read on the blocking pool.
  boost::asio::awaitable<Result<records::McpFile, std::string>> read_file();
  // One change of mcp.json: the read, `change` and the write on the blocking
  // pool, under the file lock (so overlapping changes never lose one
  // another's edits); then, once the lock is let go and only when the file
  // was written, the apply (`forced` as for sync). The step that failed,
  // under kChangeFailed: the file (io), the change (invalid) or a cancelled
  // wait for the lock.
  boost::asio::awaitable<Status<Failure>> edit_file(FileChange change,
                                                    std::optional<std::string> forced = std::nullopt);

  // The server table while its lock is held; empty (false) when the wait
  // for it was cancelled, or when try_lock_table found it taken.
  class HeldTable {
   public:
    HeldTable() = default;
    HeldTable(runtime::Permit permit, ServerTable& table) : permit_(std::move(permit)), table_(&table) {}
    explicit operator bool() const { return static_cast<bool>(permit_); }
    ServerTable& operator*() const { return *table_; }
    ServerTable* operator->() const { return table_; }

   private:
    runtime::Permit permit_;
    ServerTable* table_ = nullptr;
  };
  // The table's lock comes before every other lock of the subsystem.
  boost::asio::awaitable<HeldTable> lock_table();
  HeldTable try_lock_table();

  // The first-use start: one synchronisation per engine run, by whichever
  // caller comes first; a failed read is logged under "mcp", never retried.
  boost::asio::awaitable<void> ensure_started();
  // After a route changed mcp.json: a synchronisation once started, else
  // only "mcp.changed".
  boost::asio::awaitable<Status<Failure>> apply(std::optional<std::string> name);
  // Stops the held servers whose entries are gone, disabled, changed or
  // forced, then starts the enabled entries not held, in name order (past
  // kMaxRunningServers live children, each start is refused). Only the
  // reading of mcp.json fails it.
  boost::asio::awaitable<Status<Failure>> sync(std::optional<std::string> forced);

  // One tools/call of a running server (after the first-use start and a
  // wait for a server still starting): the result as the server gave it,
  // or the sentence of the failure. A tool that reports its own failure
  // inside its result is a success here.
  boost::asio::awaitable<ReplyOutcome> call_tool(std::string server, std::string tool, nlohmann::json arguments);
  // The tools of the running servers, by server and tool name.
  boost::asio::awaitable<std::vector<McpToolEntry>> list_tools();

  // Appends one line to the name's log and publishes "mcp.log", the text
  // redacted (net::redact) and clipped. `dropped` as for clip_log_text.
  // Lines queued by queue_log are stored and published first, so a name's
  // lines keep the order they came in.
  void append_log(std::string_view name, std::string_view stream, std::string text, std::uint64_t dropped = 0);
  // The same for a line of the link's traffic ("in", "out"), handed to a
  // background writer on the blocking pool that, a few milliseconds later,
  // redacts, stores and publishes what is queued in one batch, off the path
  // of the request.
  void queue_log(std::string_view name, std::string_view stream, std::string_view text);
  // Each of these first stores what is queued.
  std::vector<records::LogLine> log_lines(std::string_view name) const;
  void clear_log(std::string_view name);
  // Moves `from`'s log to `to`, replacing what `to` had.
  void rename_log(std::string_view from, std::string_view to);

  void publish_changed() const;

  // The children of this manager's starts that have not yet ended; the
  // engine's exit kills each one's tree even while the table is held.
  void track_child(std::uint32_t pid);
  void untrack_child(std::uint32_t pid);
  std::vector<std::uint32_t> live_children() const;
  std::size_t live_child_count() const;

 private:
  // Takes `record` out of service: closes its input, waits for its end,
  // kills its tree when it lingers. Runs while the table is held.
  boost::asio::awaitable<void> stop_server(const std::string& name, std::shared_ptr<McpServer> record);

  const std::filesystem::path config_path_;  // mcp.json
  // Held from the read to the rename of every read-change-write of mcp.json,
  // not across the apply that follows.
  runtime::AsyncMutex file_lock_;

  runtime::AsyncMutex table_lock_;
  ServerTable servers_;  // under table_lock_

  struct QueuedLog {
    std::string name, stream, text;
    std::uint64_t dropped = 0;
    std::uint64_t ts = 0;
  };
  // Stores (redacted, clipped) and publishes one line; under flush_mu_.
  void store_log(std::string_view name, std::string_view stream, std::string text, std::uint64_t dropped,
                 std::uint64_t ts) const;
  // Stores what is queued; under flush_mu_.
  void store_queued() const;
  void flush_queued() const;

  // Held while lines are stored, so queued and direct lines keep their order.
  mutable std::mutex flush_mu_;
  mutable std::mutex queue_mu_;
  mutable std::vector<QueuedLog> queued_;  // under queue_mu_
  mutable bool flush_posted_ = false;      // under queue_mu_

  // Mutable: a reader stores the queued lines before it reads.
  mutable std::mutex logs_mu_;
  mutable std::unordered_map<std::string, std::deque<records::LogLine>> logs_;

  mutable std::mutex children_mu_;
  std::set<std::uint32_t> children_;
};

// The manager for this engine run: nothing is read and nothing started here.
std::shared_ptr<McpManager> open_manager(runtime::EventBus events, std::string_view version,
                                         boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking,
                                         McpTiming timing = {});

// At the engine's exit: marks every held record stopping and kills the tree
// of every live child, here on the calling thread; logs nothing, publishes
// nothing and waits for no exit watcher.
void stop_all(McpManager& manager);

}  // namespace tessivar::mcp
