/*
 * Carries each reply to the request that waits for it. A sender and a receiver share one slot, and
 * the sender stays in the connection's pending table until it is used or destroyed, either of
 * which ends the wait.
 */
#include "mcp/server.hpp"

#include "runtime/handoff.hpp"

namespace tessivar::mcp {

namespace asio = boost::asio;

std::string_view state_text(McpServerState state) {
  switch (state) {
    case McpServerState::Starting: return "starting";
    case McpServerState::Running: return "running";
    case McpServerState::Stopped: return "stopped";
    case McpServerState::Error: break;
  }
  return "error";
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // Closed before it is replaced, or the old slot's requester would wait until its deadline.
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  // Emptying slot_ first means that after a send or a move the destructor finds null and leaves
  // the slot alone.
  if (auto slot = std::exchange(slot_, nullptr)) slot->close();
}

void ReplySender::send(ReplyOutcome outcome) {
  if (auto slot = std::exchange(slot_, nullptr)) slot->give(std::move(outcome));
}

asio::awaitable<ReplyReceiver::Received> ReplyReceiver::receive(std::chrono::steady_clock::time_point deadline) {
  if (!slot_) co_return Received{};
  auto taken = co_await slot_->take(deadline);
  co_return Received{std::move(taken.value), taken.timed_out};
}

std::pair<ReplySender, ReplyReceiver> make_reply_slot(const asio::any_io_executor& waiter) {
  auto slot = std::make_shared<ReplySlotState>(waiter);
  return {ReplySender(slot), ReplyReceiver(slot)};
}

McpConnection::McpConnection() = default;
McpConnection::~McpConnection() = default;

void McpConnection::fail_pending(const std::string& why) {
  // The table is swapped out under its lock and the senders are used afterwards, so no requester
  // is woken with it held.
  auto waiting = pending.with([](std::unordered_map<std::uint64_t, ReplySender>& p) { return std::exchange(p, {}); });
  for (auto& [id, sender] : waiting) sender.send(Err(Failure{FailureKind::unavailable, std::string(kCallFailed), why}));
}

McpServer::McpServer(records::McpServerConfig config) : config(std::move(config)) {}

}  // namespace tessivar::mcp
