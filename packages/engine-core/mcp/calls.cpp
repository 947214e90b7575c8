// McpManager's tool operations: the calls the apps make through the call
// route and the combined tool list of the running servers.
#include "mcp/manager.hpp"

#include "mcp/link.hpp"
#include "mcp/wire.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/deadline.hpp"

#include <chrono>
#include <utility>

namespace tessivar::mcp {

namespace asio = boost::asio;

namespace {

McpServerState status_of(const McpServer& record) {
  return record.state.with([](const McpServer::State& s) { return s.status; });
}

// Waits for the record to leave "starting", at most until `deadline`; false
// when the caller was cancelled first. A waiter that saw the change hands
// the wake on to the next one, since every start changes its status once.
asio::awaitable<bool> wait_while_starting(McpServer& record, std::chrono::steady_clock::time_point deadline) {
  bool saw_change = false;
  while (status_of(record) == McpServerState::Starting) {
    auto woken = co_await runtime::before(deadline, record.status_changed.wait());
    if (!woken) co_return true;
    if (!*woken) co_return false;
    saw_change = true;
  }
  if (saw_change) record.status_changed.notify_one();
  co_return true;
}

}  // namespace

asio::awaitable<ReplyOutcome> McpManager::call_tool(std::string server, std::string tool, nlohmann::json arguments) {
  co_await ensure_started();
  std::shared_ptr<McpServer> record;
  {
    // Held for the lookup alone: the call keeps its own reference.
    HeldTable table = co_await lock_table();
    if (!table) co_return Err(runtime::cancelled_failure(std::string(kCallFailed)));
    if (auto it = table->find(server); it != table->end()) record = it->second;
  }
  if (!record) {
    co_return Err(
        Failure{FailureKind::not_found, std::string(kCallFailed), "MCP server '" + server + "' is not enabled."});
  }

  if (status_of(*record) == McpServerState::Starting) {
    auto woken = co_await wait_while_starting(*record, std::chrono::steady_clock::now() + timing.start_wait);
    if (!woken) co_return Err(runtime::cancelled_failure(std::string(kCallFailed)));
  }
  if (status_of(*record) != McpServerState::Running) {
    co_return Err(
        Failure{FailureKind::unavailable, std::string(kCallFailed), "MCP server '" + server + "' is not running."});
  }

  co_return co_await request(*this, server, *record, "tools/call", wire::tools_call_params(tool, std::move(arguments)),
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
