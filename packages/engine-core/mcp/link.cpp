#include "mcp/link.hpp"

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "mcp/intake.hpp"
#include "mcp/manager.hpp"
#include "mcp/tools.hpp"
#include "mcp/wire.hpp"
#include "platform/pipe_stream.hpp"
#include "platform/process.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/handoff.hpp"
#include "runtime/latch.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessivar::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotRunning = "The server is not running.";
constexpr std::string_view kListChanged = "notifications/tools/list_changed";
constexpr std::string_view kStoppedReading = "Write failed: the server stopped reading its input.";
constexpr std::string_view kTooLong = "A message from the server was over the 16 MiB line limit and was dropped.";
static_assert(process::kStdoutLineCap == std::size_t{16} << 20, "kTooLong names the cap");

// A request that got no answer from the server; its own error answer is refused.
Err<Failure> no_answer(std::string message, FailureKind kind = FailureKind::unavailable) {
  return Err(Failure{kind, std::string(kCallFailed), std::move(message)});
}

// Lines queued together are written as one: concurrent calls share a write
// (and a wake of the child) up to this much.
constexpr std::size_t kBatchBytes = 256 * 1024;

// How much of a line cut at the reader's cap is decoded for the log, which
// keeps far less; the rest is freed before that.
constexpr std::size_t kCutLineHead = 64 * 1024;

enum class WriteEnd { Written, Failed, TimedOut, Closing };
struct WriteResult {
  WriteEnd end = WriteEnd::Written;
  std::string error;  // the OS's text, for Failed
};

// Where a queued line's sender learns how its write ended, on its own
// executor.
using LineSlot = runtime::Handoff<WriteResult>;

}  // namespace

// Shared by the senders of every thread. Each line is queued under the
// lock; the sender that finds no writer takes the writer's turn and writes
// what the pipe takes at once on its own thread, so a lone call's line
// costs no other thread a wake-up. Only a batch that must wait for the
// pipe goes on in a task of its own (write_waiting), which holds the turn.
struct LinkOutput {
  LinkOutput(std::unique_ptr<process::PipeWriter> input, std::chrono::milliseconds limit)
      : write_limit(limit), writer(std::move(input)) {}

  struct Line {
    std::string bytes;
    std::shared_ptr<LineSlot> slot;
  };

  const std::chrono::milliseconds write_limit;
  std::mutex mu;
  // Everything below under mu. During a writer's turn only its holder
  // resets `writer`, and it writes through it without the lock.
  std::unique_ptr<process::PipeWriter> writer;  // empty once the input is closed, never filled again
  std::deque<Line> queue;
  bool writing = false;  // a writer's turn is on
  bool closing = false;  // the input is being closed for good
  // Where a write that waits for the pipe runs, while it waits: where it
  // is cancelled.
  std::optional<asio::any_io_executor> waiting;
  // Raised once the input is closed and no writer holds it any more.
  runtime::Latch closed;
};

namespace {

// Lines taken from the queue to be written as one.
struct Batch {
  std::vector<LinkOutput::Line> lines;
  std::string bytes;  // what of them the pipe has not taken yet
};

void complete(const Batch& batch, const WriteResult& result) {
  for (const auto& line : batch.lines) line.slot->give(result);
}

// How a write the pipe refused ends its lines.
WriteResult refusal(LinkOutput& out, std::string error) {
  std::lock_guard lock(out.mu);
  if (out.closing) return {WriteEnd::Closing, {}};
  return {WriteEnd::Failed, std::move(error)};
}

// The next batch of the writer's turn, logged on "out" just before its
// bytes go: the answer to a line, read on the reader's thread, is then
// always logged after it. None when the queue is empty or can no longer be
// written: the turn ends then, in the same step under the lock as the last
// look at the queue (a line queued after it begins a turn of its own), and
// what is left fails.
std::optional<Batch> next_batch(LinkOutput& out, McpManager& manager, const std::string& name) {
  Batch batch;
  std::deque<LinkOutput::Line> left;
  {
    std::lock_guard lock(out.mu);
    if (!out.queue.empty() && out.writer && !out.closing) {
      while (!out.queue.empty() &&
             (batch.lines.empty() || batch.bytes.size() + out.queue.front().bytes.size() <= kBatchBytes)) {
        batch.bytes += out.queue.front().bytes;
        batch.lines.push_back(std::move(out.queue.front()));
        out.queue.pop_front();
      }
    } else {
      left.swap(out.queue);
      out.writing = false;
      if (out.closing) {
        out.writer.reset();
        out.closed.raise();
      }
    }
  }
  if (batch.lines.empty()) {
    for (const auto& line : left) line.slot->give(WriteResult{WriteEnd::Closing, {}});
    return std::nullopt;
  }
  for (const auto& line : batch.lines) {
    manager.queue_log(name, "out", std::string_view(line.bytes).substr(0, line.bytes.size() - 1));
  }
  return batch;
}

// Cancels the write that waits for the pipe, where it runs.
void cancel_write(LinkOutput& out) {
  std::lock_guard lock(out.mu);
  if (out.waiting && out.writer) out.writer->cancel();
}

asio::awaitable<void> write_waiting(std::shared_ptr<LinkOutput> out, std::shared_ptr<McpManager> manager,
                                    std::string name, Batch batch);

// The writer's turn on the calling thread, `here`: batch after batch, as
// long as the pipe takes each whole at once. The first it does not goes on
// in write_waiting's task, with the turn.
void write_queued(const std::shared_ptr<LinkOutput>& out, const std::shared_ptr<McpManager>& manager,
                  const std::string& name, const asio::any_io_executor& here) {
  while (auto batch = next_batch(*out, *manager, name)) {
    auto taken = out->writer->write_now(batch->bytes);
    if (!taken) {
      complete(*batch, refusal(*out, std::move(taken).error()));
      continue;
    }
    batch->bytes.erase(0, *taken);
    if (batch->bytes.empty()) {
      complete(*batch, WriteResult{});
      continue;
    }
    {
      std::lock_guard lock(out->mu);
      out->waiting = here;
    }
    runtime::spawn(here, write_waiting(out, manager, name, std::move(*batch)), "mcp input of " + name);
    return;
  }
}

// The rest of a batch that the pipe did not take at once, against the write
// limit: when the limit passes the write is cancelled, and since part of the
// line is in the pipe, no later line could be read whole after it: the input
// is closed. A task of its own, so a caller that gives up never cuts a
// write. Then the turn goes on here.
asio::awaitable<void> write_waiting(std::shared_ptr<LinkOutput> out, std::shared_ptr<McpManager> manager,
                                    std::string name, Batch batch) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  struct Watch {
    bool in_flight = true;
    bool timed_out = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer deadline(here, out->write_limit);
  deadline.async_wait([out, watch](boost::system::error_code ec) {
    if (ec || !watch->in_flight) return;
    watch->timed_out = true;
    cancel_write(*out);
  });
  auto written = co_await out->writer->write(batch.bytes);
  watch->in_flight = false;
  deadline.cancel();
  {
    std::lock_guard lock(out->mu);
    out->waiting.reset();
    if (!written && watch->timed_out) out->writer.reset();
  }
  if (written) {
    complete(batch, WriteResult{});
  } else if (watch->timed_out) {
    complete(batch, WriteResult{WriteEnd::TimedOut, {}});
  } else {
    complete(batch, refusal(*out, std::move(written).error()));
  }
  write_queued(out, manager, name, here);
}

// A request's pending entry, taken out however the request's wait ends.
class PendingEntry {
 public:
  PendingEntry(McpConnection& connection, std::uint64_t id, ReplySender sender) : connection_(connection), id_(id) {
    connection_.pending.with([&](auto& pending) { pending.emplace(id_, std::move(sender)); });
  }
  ~PendingEntry() {
    connection_.pending.with([&](auto& pending) { pending.erase(id_); });
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  McpConnection& connection_;
  std::uint64_t id_;
};

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()); }

// The text at {member}/{key} when both are there and it is a string.
std::optional<std::string> nested_text(const nlohmann::json& value, std::string_view member, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto outer = value.find(member);
  if (outer == value.end() || !outer->is_object()) return std::nullopt;
  auto inner = outer->find(key);
  if (inner == outer->end() || !inner->is_string()) return std::nullopt;
  return inner->get<std::string>();
}

void deliver(McpServer& record, wire::Response& response) {
  auto sender = record.connection.pending.with([&](auto& pending) -> std::optional<ReplySender> {
    auto it = pending.find(response.id);
    if (it == pending.end()) return std::nullopt;
    std::optional<ReplySender> taken(std::move(it->second));
    pending.erase(it);
    return taken;
  });
  if (!sender) return;
  if (response.outcome) {
    sender->send(std::move(*response.outcome));
  } else {
    sender->send(no_answer(std::move(response.outcome).error(), FailureKind::refused));
  }
}

// One paged listing; its tools are kept while the record starts or runs.
asio::awaitable<void> list_tools_once(McpManager& manager, const std::string& name, McpServer& record) {
  std::vector<McpTool> gathered;
  std::optional<std::string> cursor;
  for (std::size_t page = 1;; ++page) {
    auto result = co_await request(manager, name, record, "tools/list", wire::tools_list_params(cursor),
                                   manager.timing.list_page_timeout);
    if (!result) {
      manager.append_log(name, "system", "tools/list failed: " + result.error().message);
      break;
    }
    ToolsPage listed = read_tools_page(*result);
    gathered.insert(gathered.end(), std::make_move_iterator(listed.tools.begin()),
                    std::make_move_iterator(listed.tools.end()));
    cursor = std::move(listed.cursor);
    if (!cursor || page >= kMaxToolPages) break;
  }
  record.update([&](McpServer::State& s) {
    if (s.status != McpServerState::Starting && s.status != McpServerState::Running) return;
    s.status = McpServerState::Running;
    s.tools = std::move(gathered);
  });
  manager.publish_changed();
}

// A listing that a change announcement asked for. From its turn on, a new
// announcement asks for one more.
asio::awaitable<void> announced_listing(std::shared_ptr<McpManager> manager, std::string name,
                                        std::shared_ptr<McpServer> record) {
  runtime::Permit turn = co_await record->listing_lock.acquire();
  record->listing_asked.store(false);
  if (turn) co_await list_tools_once(*manager, name, *record);
}

// Its own task: the listing waits for answers only this reader delivers.
// None when one asked for already waits for its turn.
void ask_listing(const std::shared_ptr<McpManager>& manager, const std::string& name,
                 const std::shared_ptr<McpServer>& record) {
  if (!record->listing_asked.exchange(true))
    runtime::spawn(manager->executor, announced_listing(manager, name, record), "mcp tools of " + name);
}

asio::awaitable<void> handle(const std::shared_ptr<McpManager>& manager, const std::string& name,
                             const std::shared_ptr<McpServer>& record, wire::Incoming& incoming) {
  if (auto* asked = std::get_if<wire::ServerRequest>(&incoming)) {
    // Answered before the next line is read; a failed write changes nothing.
    (void)co_await send_line(*manager, name, *record, wire::answer(*asked));
    co_return;
  }
  if (auto* note = std::get_if<wire::Notification>(&incoming)) {
    if (note->method == "notifications/message") {
      manager->append_log(name, "server", wire::server_log_text(note->params));
    } else if (note->method == kListChanged) {
      ask_listing(manager, name, record);
    }
    co_return;
  }
  if (auto* response = std::get_if<wire::Response>(&incoming)) deliver(*record, *response);
}

}  // namespace

void open_link(McpConnection& connection, const asio::any_io_executor& executor,
               std::unique_ptr<process::PipeWriter> input, std::chrono::milliseconds write_limit) {
  connection.strand = asio::make_strand(executor);
  connection.output = std::make_shared<LinkOutput>(std::move(input), write_limit);
}

asio::awaitable<void> close_input(McpConnection& connection) {
  const std::shared_ptr<LinkOutput> out = connection.output;
  if (!out) co_return;
  std::unique_ptr<process::PipeWriter> idle;
  std::optional<asio::any_io_executor> waiting;
  bool turn_on = false;
  {
    std::lock_guard lock(out->mu);
    out->closing = true;
    turn_on = out->writing;
    if (turn_on) {
      waiting = out->waiting;
    } else {
      idle = std::move(out->writer);
    }
  }
  if (!turn_on) {
    idle.reset();
    out->closed.raise();
    co_return;
  }
  // The writer sees `closing` before its next batch and lets go of the
  // pipe; a write stuck on a child that stopped reading is cancelled where
  // it waits.
  if (waiting) asio::post(*waiting, [out] { cancel_write(*out); });
  (void)co_await out->closed.wait();
}

asio::awaitable<Status<Failure>> send_line(McpManager& manager, const std::string& name, McpServer& record,
                                           const nlohmann::json& message) {
  const std::shared_ptr<LinkOutput> out = record.connection.output;
  if (!out) co_return no_answer(std::string(kNotRunning));
  std::string line;
  line.reserve(128);
  json::append_compact(line, message);
  line += '\n';
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto slot = std::make_shared<LineSlot>(here);
  bool refused = false, turn = false;
  {
    std::lock_guard lock(out->mu);
    refused = !out->writer || out->closing;
    if (!refused) {
      out->queue.push_back({std::move(line), slot});
      turn = !std::exchange(out->writing, true);
    }
  }
  if (refused) co_return no_answer(std::string(kNotRunning));
  if (turn) write_queued(out, manager.shared_from_this(), name, here);
  auto taken = co_await slot->take();
  if (!taken.value) co_return Err(runtime::cancelled_failure(std::string(kCallFailed)));
  switch (taken.value->end) {
    case WriteEnd::Written: break;
    case WriteEnd::Failed: co_return no_answer("Write failed: " + taken.value->error);
    case WriteEnd::Closing: co_return no_answer(std::string(kNotRunning));
    case WriteEnd::TimedOut: co_return no_answer(std::string(kStoppedReading));
  }
  co_return Ok{};
}

asio::awaitable<ReplyOutcome> request(McpManager& manager, const std::string& name, McpServer& record,
                                      std::string_view method, nlohmann::json params, std::chrono::seconds timeout) {
  if (!record.connection.output) co_return no_answer(std::string(kNotRunning));
  const std::uint64_t id = record.connection.next_id.fetch_add(1);
  auto [sender, receiver] = make_reply_slot(co_await asio::this_coro::executor);
  // Registered before the write: the answer may come before the write returns.
  PendingEntry entry(record.connection, id, std::move(sender));
  auto sent = co_await send_line(manager, name, record, wire::request(id, method, std::move(params)));
  if (!sent) {
    // A server that took the line and ended before the write's own end was
    // seen has already failed this request with the reason it ended, and
    // the input's close then cut the write short: that reason is the answer.
    auto ended = co_await receiver.receive(std::chrono::steady_clock::now());
    if (ended.outcome) co_return std::move(*ended.outcome);
    co_return Err(std::move(sent).error());
  }
  auto got = co_await receiver.receive(std::chrono::steady_clock::now() + timeout);
  if (got.timed_out)
    co_return no_answer("'" + std::string(method) + "' got no answer in " + seconds_text(timeout) + " s.");
  if (!got.outcome) co_return no_answer("The server closed before answering.");
  co_return std::move(*got.outcome);
}

asio::awaitable<void> read_stdout(std::shared_ptr<McpManager> manager, std::string name,
                                  std::unique_ptr<process::PipeLineReader> out, std::shared_ptr<McpServer> record,
                                  std::shared_ptr<LineBudget> budget) {
  // On the link's strand; the answers it reads are handed to their
  // requesters' executors.
  auto repeats = std::make_shared<Repeats>(record->connection.strand, manager, name);
  while (auto raw = co_await out->next()) {
    co_await budget->take(*manager, name);
    std::uint64_t dropped = raw->dropped;
    wire::Line line;
    if (dropped > 0) {
      // A line past the reader's cap is never read as a message: only its
      // head is decoded, and the cap's worth of bytes goes first, so a
      // flooding server costs one copy of the cap, not three.
      const std::size_t head = std::min(raw->bytes.size(), kCutLineHead);
      dropped += raw->bytes.size() - head;
      raw->bytes.resize(head);
      raw->bytes.shrink_to_fit();
      line = wire::read_cut_line(raw->bytes);
    } else {
      line = wire::read_line(raw->bytes);
    }
    if (line.kind == wire::Line::Kind::Blank) continue;
    if (line.kind == wire::Line::Kind::Other) {
      repeats->settle();
      // The log says how much was cut. When a cut line was a message, the
      // answer it carried is lost: whoever waits for one fails now rather
      // than at the end of its time-out.
      if (raw->dropped > 0 && line.text.starts_with('{')) record->connection.fail_pending(std::string(kTooLong));
      manager->append_log(name, "stdout", std::move(line.text), dropped);
      continue;
    }
    wire::Incoming incoming = wire::classify(std::move(line.value));
    const auto* note = std::get_if<wire::Notification>(&incoming);
    if (note && repeats->counted(line.text)) {
      // A repeat changes nothing a first one did not, but for a change
      // announcement that comes once a listing has begun.
      if (note->method == kListChanged) ask_listing(manager, name, record);
      continue;
    }
    repeats->settle();
    manager->queue_log(name, "in", line.text);
    if (note) repeats->remember(line.text);
    co_await handle(manager, name, record, incoming);
  }
  repeats->settle();
}

asio::awaitable<void> handshake(std::shared_ptr<McpManager> manager, std::string name,
                                std::shared_ptr<McpServer> record) {
  auto init = co_await request(*manager, name, *record, "initialize", wire::initialize_params(manager->version),
                               manager->timing.initialize_timeout);
  if (!init) {
    // A stop decides the state itself.
    if (record->stopping.load()) co_return;
    std::string text = "Handshake failed: " + init.error().message;
    manager->append_log(name, "system", text);
    std::optional<std::uint32_t> pid;
    record->update([&](McpServer::State& s) {
      if (s.status == McpServerState::Starting) {
        s.status = McpServerState::Error;
        s.error = text;
      }
      pid = s.pid;
    });
    // Not awaited: the exit watcher records the end.
    if (pid) asio::post(manager->blocking, [pid = *pid] { process::kill_tree(pid); });
    manager->publish_changed();
    co_return;
  }
  record->state.with([&](McpServer::State& s) {
    s.server_name = nested_text(*init, "serverInfo", "name");
    s.server_version = nested_text(*init, "serverInfo", "version");
  });
  (void)co_await send_line(*manager, name, *record, wire::notification("notifications/initialized"));
  co_await refresh_tools(manager, name, record);
  auto count = record->state.with([](const McpServer::State& s) { return s.tools.size(); });
  manager->append_log(name, "system", "Ready: " + std::to_string(count) + " tools.");
}

asio::awaitable<void> refresh_tools(std::shared_ptr<McpManager> manager, std::string name,
                                    std::shared_ptr<McpServer> record) {
  runtime::Permit turn = co_await record->listing_lock.acquire();
  if (turn) co_await list_tools_once(*manager, name, *record);
}

}  // namespace tessivar::mcp
