#include "mcp/companions.hpp"

#include "base/utf8.hpp"
#include "mcp/intake.hpp"
#include "mcp/link.hpp"
#include "mcp/manager.hpp"
#include "mcp/server.hpp"
#include "platform/child_exit.hpp"
#include "platform/helper_groups.hpp"
#include "platform/pipe_stream.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>
#include <utility>

namespace tessivar::mcp {

namespace asio = boost::asio;

asio::awaitable<void> read_stderr(std::shared_ptr<McpManager> manager, std::string name,
                                  std::unique_ptr<process::PipeLineReader> err, std::shared_ptr<LineBudget> budget) {
  // Each line decoded (U+FFFD for bad bytes), and a line past the reader's
  // cap logged with the count of what was cut.
  while (auto line = co_await err->next()) {
    co_await budget->take(*manager, name);
    std::string text = utf8::make_valid(line->bytes);
    std::string_view kept = utf8::trim_space_end(text);
    if (kept.empty()) continue;
    manager->append_log(name, "stderr", std::string(kept), line->dropped);
  }
}

asio::awaitable<void> watch_exit(process::Child child, std::string name, std::shared_ptr<McpServer> record,
                                 std::shared_ptr<McpManager> manager) {
  // Once the end is known the pid leaves the live set, before the reap: the
  // set never names a pid the system may have given to someone else.
  const process::ExitStatus status = co_await process::ended(child, [&child, &manager] {
    manager->untrack_child(child.pid());
        // The helpers it started in its own group would otherwise run on
        // through restarts and the engine's stop; those that left the group
        // are the engine's orphans (platform/orphans.hpp).
    process::kill_group(child.pid());
    process::helper_groups::remove(child.pid());
  });

  record->connection.fail_pending("The server process exited.");

  co_await close_input(record->connection);

  const std::string code = std::to_string(status.shell_code());
  record->update([&](McpServer::State& s) {
    s.pid.reset();
    if (record->stopping.load()) {
      s.status = McpServerState::Stopped;
    } else if (s.status != McpServerState::Error) {
      s.status = McpServerState::Error;
      s.error = "The process exited (code " + code + ").";
    }
  });
  manager->append_log(name, "system", "Process exited (code " + code + ").");
  record->exited.raise();
  manager->publish_changed();
}

}  // namespace tessivar::mcp
