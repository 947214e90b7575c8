#include "mcp/companions.hpp"

#include "base/utf8.hpp"
#include "mcp/manager.hpp"
#include "mcp/server.hpp"
#include "platform/pipe_stream.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tessivar::mcp {

namespace asio = boost::asio;

namespace {

// Without a pidfd (kernels before 5.3) the end is looked for this often.
constexpr std::chrono::milliseconds kExitPoll{50};

// Waits until the child has ended, ends the rest of its process group,
// then reaps it. An ended child stays a zombie until reaped, holding its pid
// and so its group's id: the live set and the group kill never name a pid
// the system may have given to someone else.
asio::awaitable<process::ExitStatus> ended(process::Child& child, McpManager& manager) {
  auto ex = co_await asio::this_coro::executor;
  bool seen = false;
  if (int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0); fd >= 0) {
    asio::posix::stream_descriptor exit_fd(ex, fd);
    auto [ec] = co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    seen = !ec;
  }
  asio::steady_timer timer(ex);
  while (!seen && !child.has_ended()) {
    timer.expires_after(kExitPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  manager.untrack_child(child.pid());
  // The helpers it started in its own group would otherwise run on through
  // restarts and the engine's stop; those that left the group are the
  // engine's orphans (platform/orphans.hpp).
  process::kill_group(child.pid());
  std::optional<process::ExitStatus> status;
  while (!(status = child.try_wait())) {
    timer.expires_after(kExitPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return *status;
}

}  // namespace

asio::awaitable<void> read_stderr(std::shared_ptr<McpManager> manager, std::string name,
                                  std::unique_ptr<process::PipeLineReader> err) {
  // Each line decoded (U+FFFD for bad bytes), and a line past the reader's
  // cap logged with the count of what was cut.
  while (auto line = co_await err->next()) {
    std::string text = utf8::make_valid(line->bytes);
    std::string_view kept = utf8::trim_space_end(text);
    if (kept.empty()) continue;
    manager->append_log(name, "stderr", std::string(kept), line->dropped);
  }
}

asio::awaitable<void> watch_exit(process::Child child, std::string name, std::shared_ptr<McpServer> record,
                                 std::shared_ptr<McpManager> manager) {
  const process::ExitStatus status = co_await ended(child, *manager);

  record->connection.fail_pending("The server process exited.");

  record->connection.closing.raise();
  {
    runtime::Permit writer = co_await record->connection.writer_lock.acquire();
    if (writer) record->connection.writer.reset();
  }

  const std::string code = std::to_string(status.shell_code());
  record->state.with([&](McpServer::State& s) {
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
