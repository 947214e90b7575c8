#include "mcp/link.hpp"

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "mcp/manager.hpp"
#include "mcp/tools.hpp"
#include "mcp/wire.hpp"
#include "platform/pipe_stream.hpp"
#include "platform/process.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/deadline.hpp"
#include "runtime/hop.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessivar::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotRunning = "The server is not running.";
constexpr std::string_view kStoppedReading = "Write failed: the server stopped reading its input.";
constexpr std::string_view kTooLong = "A message from the server was over the 16 MiB line limit and was dropped.";
static_assert(process::kStdoutLineCap == std::size_t{16} << 20, "kTooLong names the cap");

enum class WriteEnd { Written, Failed, TimedOut, Closing };
struct WriteResult {
  WriteEnd end = WriteEnd::Written;
  std::string error;  // the OS's text, for Failed
};

// The write's error text, nothing when it went through.
asio::awaitable<std::optional<std::string>> write_error(process::PipeWriter& writer, std::string_view bytes) {
  auto written = co_await writer.write(bytes);
  if (written) co_return std::nullopt;
  co_return std::move(written).error();
}

// The write against its limit and the input's closing; the first to end
// cancels the others.
asio::awaitable<WriteResult> race_write(process::PipeWriter& writer, std::string_view bytes, runtime::Latch& closing,
                                        std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (write_error(writer, bytes) || timer.async_wait(asio::use_awaitable) || closing.wait());
  switch (first.index()) {
    case 0:
      if (auto& error = std::get<0>(first)) co_return WriteResult{WriteEnd::Failed, std::move(*error)};
      co_return WriteResult{};
    case 1:
      co_return WriteResult{WriteEnd::TimedOut, {}};
    default:
      co_return WriteResult{WriteEnd::Closing, {}};
  }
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

asio::awaitable<void> handle(const std::shared_ptr<McpManager>& manager, const std::string& name,
                             const std::shared_ptr<McpServer>& record, const nlohmann::json& message) {
  wire::Incoming incoming = wire::classify(message);
  if (auto* asked = std::get_if<wire::ServerRequest>(&incoming)) {
    // Answered before the next line is read; a failed write changes nothing.
    (void)co_await send_line(*manager, name, *record, wire::answer(*asked));
    co_return;
  }
  if (auto* note = std::get_if<wire::Notification>(&incoming)) {
    if (note->method == "notifications/message") {
      manager->append_log(name, "server", wire::server_log_text(note->params));
    } else if (note->method == "notifications/tools/list_changed") {
      // Its own task: the listing waits for answers only this reader
      // delivers. None when one asked for already waits for its turn.
      if (!record->listing_asked.exchange(true))
        runtime::spawn(manager->executor, announced_listing(manager, name, record), "mcp tools of " + name);
    }
    co_return;
  }
  if (auto* response = std::get_if<wire::Response>(&incoming)) deliver(*record, *response);
}

}  // namespace

asio::awaitable<Status<std::string>> send_line(McpManager& manager, const std::string& name, McpServer& record,
                                               const nlohmann::json& message) {
  std::string line;
  line.reserve(128);
  json::append_compact(line, message);
  line += '\n';
  McpConnection& c = record.connection;
  {
    runtime::Permit held = co_await c.writer_lock.acquire();
    if (!held) co_return Err(std::string(runtime::kCancelledMessage));
    if (!c.writer || c.closing.raised()) co_return Err(std::string(kNotRunning));
    // On a strand of its own: the branches cancel one another.
    WriteResult result = co_await runtime::run_on(
        asio::make_strand(manager.executor), race_write(*c.writer, line, c.closing, manager.timing.write_limit));
    switch (result.end) {
      case WriteEnd::Written:
        break;
      case WriteEnd::Failed:
        co_return Err("Write failed: " + result.error);
      case WriteEnd::Closing:
        co_return Err(std::string(kNotRunning));
      case WriteEnd::TimedOut:
        // Part of the line may be in the pipe: no later line could be read
        // whole after it, so the input is closed.
        c.writer.reset();
        co_return Err(std::string(kStoppedReading));
    }
  }
  line.pop_back();
  manager.append_log(name, "out", std::move(line));
  co_return Ok{};
}

asio::awaitable<ReplyOutcome> request(McpManager& manager, const std::string& name, McpServer& record,
                                      std::string_view method, nlohmann::json params, std::chrono::seconds timeout) {
  const std::uint64_t id = record.connection.next_id.fetch_add(1);
  auto [sender, receiver] = make_reply_slot();
  // Registered before the write: the answer may come before the write returns.
  PendingEntry entry(record.connection, id, std::move(sender));
  auto sent = co_await send_line(manager, name, record, wire::request(id, method, std::move(params)));
  if (!sent) co_return Err(std::move(sent).error());
  auto outcome = co_await runtime::before(std::chrono::steady_clock::now() + timeout, receiver.receive());
  if (!outcome) co_return Err("'" + std::string(method) + "' got no answer in " + seconds_text(timeout) + " s.");
  if (!*outcome) co_return Err(std::string("The server closed before answering."));
  co_return std::move(**outcome);
}

asio::awaitable<void> read_stdout(std::shared_ptr<McpManager> manager, std::string name,
                                  std::unique_ptr<process::PipeLineReader> out, std::shared_ptr<McpServer> record) {
  while (auto raw = co_await out->next()) {
    wire::Line line = wire::read_line(raw->bytes);
    if (line.kind == wire::Line::Kind::Blank) continue;
    if (line.kind == wire::Line::Kind::Other) {
      // A line past the reader's cap never parses; the log says how much was
      // cut. When it was a message, the answer it carried is lost: whoever
      // waits for one fails now rather than at the end of its time-out.
      if (raw->dropped > 0 && line.text.starts_with('{')) record->connection.fail_pending(std::string(kTooLong));
      manager->append_log(name, "stdout", std::move(line.text), raw->dropped);
      continue;
    }
    manager->append_log(name, "in", line.text);
    co_await handle(manager, name, record, line.value);
  }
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
