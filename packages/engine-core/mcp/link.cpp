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
#include "runtime/hop.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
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

// Where a queued line's sender learns how its write ended.
struct LineSlot {
  explicit LineSlot(const asio::any_io_executor& strand) : wake(strand, std::chrono::steady_clock::time_point::max()) {}
  std::optional<WriteResult> result;
  asio::steady_timer wake;  // cancelled once `result` is set
};

}  // namespace

struct LinkOutput {
  LinkOutput(const asio::any_io_executor& strand, std::unique_ptr<process::PipeWriter> input,
             std::chrono::milliseconds limit)
      : strand(strand),
        writer(std::move(input)),
        write_limit(limit),
        deadline(strand),
        drained(strand, std::chrono::steady_clock::time_point::max()) {}

  struct Line {
    std::string bytes;
    std::shared_ptr<LineSlot> slot;
  };

  const asio::any_io_executor strand;
  // Everything below on the strand only.
  std::unique_ptr<process::PipeWriter> writer;  // empty once the input is closed, never filled again
  const std::chrono::milliseconds write_limit;
  std::deque<Line> queue;
  bool writing = false;  // the writer task runs
  bool closing = false;  // the input is being closed for good
  // The write in flight and whether its limit passed; the deadline's
  // handler acts only on the batch it was set for.
  std::uint64_t batch = 0;
  bool in_flight = false;
  bool timed_out = false;
  asio::steady_timer deadline;  // the write limit, on the strand
  asio::steady_timer drained;   // cancelled when the writer task ends
};

namespace {

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// `task` run on the link's strand, the caller resumed on its own executor.
// Boxed: co_spawn's result must have a value even when the task throws,
// and a Result has none without one.
template <class T>
asio::awaitable<T> on_strand(const asio::any_io_executor& strand, asio::awaitable<T> task) {
  std::optional<T> got = co_await runtime::run_on(strand, boxed(std::move(task)));
  co_return std::move(*got);
}

void complete(const LinkOutput::Line& line, const WriteResult& result) {
  line.slot->result = result;
  line.slot->wake.cancel();
}

// Writes what is queued, batch by batch, each against the write limit: when
// the limit passes the write is cancelled, and since part of the line may be
// in the pipe, no later line could be read whole after it: the input is
// closed. A task of its own, so a caller that gives up never cuts a write.
// The lines written are logged on "out" here, in the order they went,
// before their senders resume.
asio::awaitable<void> write_queued(std::shared_ptr<LinkOutput> out, std::shared_ptr<McpManager> manager,
                                   std::string name) {
  while (!out->queue.empty() && out->writer && !out->closing) {
    std::vector<LinkOutput::Line> batch;
    std::string bytes;
    while (!out->queue.empty() && (batch.empty() || bytes.size() + out->queue.front().bytes.size() <= kBatchBytes)) {
      bytes += out->queue.front().bytes;
      batch.push_back(std::move(out->queue.front()));
      out->queue.pop_front();
    }
    const std::uint64_t number = ++out->batch;
    out->in_flight = true;
    out->timed_out = false;
    out->deadline.expires_after(out->write_limit);
    out->deadline.async_wait([out, number](boost::system::error_code ec) {
      if (ec || out->batch != number || !out->in_flight || !out->writer) return;
      out->timed_out = true;
      out->writer->cancel();
    });
    auto written = co_await out->writer->write(bytes);
    out->in_flight = false;
    out->deadline.cancel();
    WriteResult result;
    if (!written) {
      if (out->timed_out) {
        result.end = WriteEnd::TimedOut;
        out->writer.reset();
      } else if (out->closing) {
        result.end = WriteEnd::Closing;
      } else {
        result = {WriteEnd::Failed, std::move(written).error()};
      }
    } else {
      for (auto& line : batch) {
        manager->queue_log(name, "out", std::string_view(line.bytes).substr(0, line.bytes.size() - 1));
      }
    }
    for (const auto& line : batch) complete(line, result);
  }
  // What is left can no longer be written.
  for (const auto& line : out->queue) complete(line, WriteResult{WriteEnd::Closing, {}});
  out->queue.clear();
  if (out->closing) out->writer.reset();
  out->writing = false;
  out->drained.cancel();
}

// send_line on the link's strand.
asio::awaitable<Status<std::string>> send_line_here(McpManager& manager, const std::string& name, McpConnection& c,
                                                    const nlohmann::json& message) {
  const std::shared_ptr<LinkOutput>& out = c.output;
  if (!out || !out->writer || out->closing) co_return Err(std::string(kNotRunning));
  std::string line;
  line.reserve(128);
  json::append_compact(line, message);
  line += '\n';
  auto slot = std::make_shared<LineSlot>(c.strand);
  out->queue.push_back({std::move(line), slot});
  if (!out->writing) {
    out->writing = true;
    runtime::spawn(c.strand, write_queued(out, manager.shared_from_this(), name), "mcp input of " + name);
  }
  if (!slot->result) (void)co_await slot->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!slot->result) co_return Err(std::string(runtime::kCancelledMessage));
  switch (slot->result->end) {
    case WriteEnd::Written: break;
    case WriteEnd::Failed: co_return Err("Write failed: " + slot->result->error);
    case WriteEnd::Closing: co_return Err(std::string(kNotRunning));
    case WriteEnd::TimedOut: co_return Err(std::string(kStoppedReading));
  }
  co_return Ok{};
}

// Closes the input on the strand: a write in progress is cancelled, and the
// pipe closes once the writer task has let go of it.
asio::awaitable<void> close_here(std::shared_ptr<LinkOutput> out) {
  out->closing = true;
  if (!out->writing) {
    out->writer.reset();
    co_return;
  }
  if (out->writer) out->writer->cancel();
  while (out->writing) (void)co_await out->drained.async_wait(asio::as_tuple(asio::use_awaitable));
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

void deliver(McpServer& record, const wire::Response& response) {
  auto sender = record.connection.pending.with([&](auto& pending) -> std::optional<ReplySender> {
    auto it = pending.find(response.id);
    if (it == pending.end()) return std::nullopt;
    std::optional<ReplySender> taken(std::move(it->second));
    pending.erase(it);
    return taken;
  });
  if (sender) sender->send(response.outcome);
}

// One paged listing; its tools are kept while the record starts or runs.
asio::awaitable<void> list_tools_once(McpManager& manager, const std::string& name, McpServer& record) {
  std::vector<McpTool> gathered;
  std::optional<std::string> cursor;
  for (std::size_t page = 1;; ++page) {
    auto result = co_await request(manager, name, record, "tools/list", wire::tools_list_params(cursor),
                                   manager.timing.list_page_timeout);
    if (!result) {
      manager.append_log(name, "system", "tools/list failed: " + result.error());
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
                             const std::shared_ptr<McpServer>& record, const wire::Incoming& incoming) {
  if (auto* asked = std::get_if<wire::ServerRequest>(&incoming)) {
    // Answered before the next line is read; a failed write changes nothing.
    (void)co_await send_line_here(*manager, name, record->connection, wire::answer(*asked));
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
  connection.output = std::make_shared<LinkOutput>(connection.strand, std::move(input), write_limit);
}

asio::awaitable<void> close_input(McpConnection& connection) {
  if (!connection.output) co_return;
  co_await runtime::run_on(connection.strand, close_here(connection.output));
}

asio::awaitable<Status<std::string>> send_line(McpManager& manager, const std::string& name, McpServer& record,
                                               const nlohmann::json& message) {
  if (!record.connection.output) co_return Err(std::string(kNotRunning));
  co_return co_await on_strand(record.connection.strand, send_line_here(manager, name, record.connection, message));
}

namespace {

// request on the link's strand: the write, the wait for the answer and its
// time-out are steps of this one task, and the reader that completes it
// runs on the same strand.
asio::awaitable<ReplyOutcome> request_here(McpManager& manager, const std::string& name, McpServer& record,
                                           std::string_view method, nlohmann::json params,
                                           std::chrono::seconds timeout) {
  const std::uint64_t id = record.connection.next_id.fetch_add(1);
  auto [sender, receiver] = make_reply_slot(record.connection.strand);
  // Registered before the write: the answer may come before the write returns.
  PendingEntry entry(record.connection, id, std::move(sender));
  auto sent = co_await send_line_here(manager, name, record.connection, wire::request(id, method, std::move(params)));
  if (!sent) {
    // A server that took the line and ended before the write's own end was
    // seen has already failed this request with the reason it ended, and
    // the input's close then cut the write short: that reason is the answer.
    auto ended = co_await receiver.receive(std::chrono::steady_clock::now());
    if (ended.outcome) co_return std::move(*ended.outcome);
    co_return Err(std::move(sent).error());
  }
  auto got = co_await receiver.receive(std::chrono::steady_clock::now() + timeout);
  if (got.timed_out) co_return Err("'" + std::string(method) + "' got no answer in " + seconds_text(timeout) + " s.");
  if (!got.outcome) co_return Err(std::string("The server closed before answering."));
  co_return std::move(*got.outcome);
}

}  // namespace

asio::awaitable<ReplyOutcome> request(McpManager& manager, const std::string& name, McpServer& record,
                                      std::string_view method, nlohmann::json params, std::chrono::seconds timeout) {
  if (!record.connection.output) co_return Err(std::string(kNotRunning));
  co_return co_await on_strand(record.connection.strand,
                               request_here(manager, name, record, method, std::move(params), timeout));
}

asio::awaitable<void> read_stdout(std::shared_ptr<McpManager> manager, std::string name,
                                  std::unique_ptr<process::PipeLineReader> out, std::shared_ptr<McpServer> record,
                                  std::shared_ptr<LineBudget> budget) {
  // On the link's strand, where the answers it reads complete their requests.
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
    const wire::Incoming incoming = wire::classify(line.value);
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
    std::string text = "Handshake failed: " + init.error();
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
