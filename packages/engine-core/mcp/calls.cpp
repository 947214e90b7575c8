// McpManager's tool operations: the calls the apps make through the call
// route and the combined tool list of the running servers.
#include "mcp/manager.hpp"

#include "mcp/link.hpp"
#include "mcp/wire.hpp"
#include "runtime/cancelled.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tessivar::mcp {

namespace asio = boost::asio;

namespace {

McpServerState status_of(const McpServer& record) {
  return record.state.with([](const McpServer::State& s) { return s.status; });
}

}  // namespace

asio::awaitable<ReplyOutcome> McpManager::call_tool(std::string server, std::string tool, nlohmann::json arguments) {
  co_await ensure_started();
  std::shared_ptr<McpServer> record;
  {
    // Held for the lookup alone: the call keeps its own reference.
    HeldTable table = co_await lock_table();
    if (!table) co_return Err(std::string(runtime::kCancelledMessage));
    if (auto it = table->find(server); it != table->end()) record = it->second;
  }
  if (!record) co_return Err("MCP server '" + server + "' is not enabled.");

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int step = 0; step < timing.start_wait_steps && status_of(*record) == McpServerState::Starting; ++step) {
    timer.expires_after(timing.start_wait_step);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(std::string(runtime::kCancelledMessage));
  }
  if (status_of(*record) != McpServerState::Running) co_return Err("MCP server '" + server + "' is not running.");

  co_return co_await request(*this, server, *record, "tools/call", wire::tools_call_params(tool, arguments),
                             timing.call_timeout);
}

asio::awaitable<std::vector<McpToolEntry>> McpManager::list_tools() {
  co_await ensure_started();
  std::vector<McpToolEntry> entries;
  {
    HeldTable table = co_await lock_table();
    if (!table) co_return entries;
    for (const auto& [name, record] : *table) {
      record->state.with([&](const McpServer::State& s) {
        if (s.status == McpServerState::Running) add_entries(entries, name, s.tools, record->config.other);
      });
    }
  }
  sort_entries(entries);
  co_return entries;
}

}  // namespace tessivar::mcp
