#include "mcp/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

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

struct ReplySlotState {
  explicit ReplySlotState(const asio::any_io_executor& strand)
      : wake(strand, std::chrono::steady_clock::time_point::max()) {}
  std::mutex mu;
  std::optional<ReplyOutcome> outcome;  // under mu; set at most once
  bool done = false;                    // under mu: the outcome came, or the sender went
  asio::steady_timer wake;              // on the strand: the receiver's wait
};

namespace {

// Marks the slot done and wakes its receiver, on its strand (at once when
// the caller is already there, as the reader is).
void finish(const std::shared_ptr<ReplySlotState>& slot, std::optional<ReplyOutcome> outcome) {
  {
    std::lock_guard lock(slot->mu);
    if (slot->done) return;
    slot->done = true;
    slot->outcome = std::move(outcome);
  }
  asio::dispatch(slot->wake.get_executor(), [slot] { slot->wake.cancel(); });
}

}  // namespace

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (auto slot = std::exchange(slot_, nullptr)) finish(slot, std::nullopt);
}

void ReplySender::send(ReplyOutcome outcome) {
  if (auto slot = std::exchange(slot_, nullptr)) finish(slot, std::move(outcome));
}

asio::awaitable<ReplyReceiver::Received> ReplyReceiver::receive(std::chrono::steady_clock::time_point deadline) {
  if (!slot_) co_return Received{};
  // The check and the wait are on the strand, as is the sender's wake, so
  // an outcome that came first is seen here rather than missed.
  auto taken = [this]() -> std::optional<Received> {
    std::lock_guard lock(slot_->mu);
    if (!slot_->done) return std::nullopt;
    return Received{std::exchange(slot_->outcome, std::nullopt), false};
  };
  if (auto now = taken()) co_return std::move(*now);
  slot_->wake.expires_at(deadline);
  auto [ec] = co_await slot_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (auto now = taken()) co_return std::move(*now);
  // Not done: the deadline passed, or the caller's wait was cancelled.
  co_return Received{std::nullopt, !ec};
}

std::pair<ReplySender, ReplyReceiver> make_reply_slot(const asio::any_io_executor& strand) {
  auto slot = std::make_shared<ReplySlotState>(strand);
  return {ReplySender(slot), ReplyReceiver(slot)};
}

McpConnection::McpConnection() = default;
McpConnection::~McpConnection() = default;

void McpConnection::fail_pending(const std::string& why) {
  auto waiting = pending.with([](std::unordered_map<std::uint64_t, ReplySender>& p) { return std::exchange(p, {}); });
  for (auto& [id, sender] : waiting) sender.send(Err(why));
}

McpServer::McpServer(records::McpServerConfig config) : config(std::move(config)) {}

}  // namespace tessivar::mcp
