// mcp server records: one McpServer per process start of a configured
// server, shared by the manager's table and the start's companion tasks.
// Owns the record's state under its lock, the exit signal, the stopping
// flag and the JSON-RPC link's data (McpConnection): its reader's strand,
// the standard-input side, the pending requests and the next request id.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "records/api/mcp.hpp"
#include "records/mcp.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/guarded.hpp"
#include "runtime/latch.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessivar::runtime {
template <class T>
class Handoff;
}  // namespace tessivar::runtime

namespace tessivar::mcp {

enum class McpServerState { Starting, Running, Stopped, Error };

// "starting", "running", "stopped", "error": what the server list shows.
std::string_view state_text(McpServerState state);

// One tool of a server, in the order the server listed it; held in the
// server list's own form, so a view copies the list whole. Its input schema
// is whatever JSON the server gave, null included.
using McpTool = records::api::McpToolView;

// What a request gets back: the response's result, or why there is none
// (its code is "mcp_call_failed" whatever the kind).
using ReplyOutcome = Result<nlohmann::json, Failure>;
inline constexpr std::string_view kCallFailed = "mcp_call_failed";

// A one-shot reply slot: the requester waits on the receiving end, the
// pending table holds the sending end. The first outcome sent counts;
// sending to a receiver that has gone does nothing. The wait runs on the
// requester's own executor (runtime::Handoff): a reply and its time-out are
// one wait, not a race between two tasks, and the reader hands the answer
// to the requester's thread in one post.
using ReplySlotState = runtime::Handoff<ReplyOutcome>;

class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplySlotState> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();  // closes the slot without an outcome when none was sent

  // From any thread.
  void send(ReplyOutcome outcome);

 private:
  void close();
  std::shared_ptr<ReplySlotState> slot_;
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<ReplySlotState> slot) : slot_(std::move(slot)) {}

  struct Received {
    std::optional<ReplyOutcome> outcome;  // nothing: the sender went without one, or the wait was cancelled
    bool timed_out = false;               // `deadline` came first
  };
  // Awaited on the executor the slot was made for only.
  boost::asio::awaitable<Received> receive(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<ReplySlotState> slot_;
};

// A slot whose wait runs on `waiter`, the requester's executor.
std::pair<ReplySender, ReplyReceiver> make_reply_slot(const boost::asio::any_io_executor& waiter);

// The link's writing side (mcp/link.cpp): the child's standard input, the
// queue of lines for it and whether a writer runs, from any thread.
struct LinkOutput;

// The JSON-RPC link to one process.
struct McpConnection {
  // Where the standard-output reader runs, one step at a time; set with
  // `output` when the process starts (mcp::open_link), before anything
  // uses the link, and never changed. Requests and their lines run on
  // their callers' executors.
  boost::asio::any_io_executor strand;
  std::shared_ptr<LinkOutput> output;

  // Requests sent and not yet answered, failed or timed out, by id.
  runtime::Guarded<std::unordered_map<std::uint64_t, ReplySender>> pending;
  std::atomic<std::uint64_t> next_id{1};

  // Fails every request still waiting with `why`, at once.
  void fail_pending(const std::string& why);

  McpConnection();
  ~McpConnection();
};

class McpServer {
 public:
  explicit McpServer(records::McpServerConfig config);

  // Guarded together by the state lock, held only for short reads and updates.
  struct State {
    McpServerState status = McpServerState::Starting;
    std::optional<std::string> error;      // why the status is "error"
    std::optional<std::uint32_t> pid;      // while the child runs
    std::optional<std::uint64_t> started_at;  // Unix ms of the process creation
    std::optional<std::string> server_name, server_version;  // from the handshake
    std::vector<McpTool> tools;            // from the last tool listing
  };

  // The entry the server was started from, as read (untrimmed); the
  // synchronisation compares it with the file.
  const records::McpServerConfig config;
  runtime::Guarded<State> state;
  // Changes the state under its lock; when the status changed, wakes a call
  // that waits for the server to leave "starting".
  template <class F>
  void update(F&& change) {
    const bool changed = state.with([&](State& s) {
      const McpServerState before = s.status;
      std::forward<F>(change)(s);
      return s.status != before;
    });
    if (changed) status_changed.notify_one();
  }
  // One wake per change of the status; a woken waiter hands it on, so every
  // call waiting for the same start learns of it.
  runtime::Notify status_changed;
  // Raised when the process has ended, or when the start failed and no
  // process ever ran; it stays raised.
  runtime::Latch exited;
  McpConnection connection;
  // One tool listing at a time: the handshake's, or one that a change
  // announcement asked for. The announcements that come while such a
  // listing waits for its turn are answered by it, so a server that keeps
  // announcing holds at most one listing in flight and one to follow.
  runtime::AsyncMutex listing_lock;
  std::atomic<bool> listing_asked{false};
  // Set before the engine ends the process, so that its exit reads as
  // "stopped" rather than "error".
  std::atomic<bool> stopping{false};
};

}  // namespace tessivar::mcp
