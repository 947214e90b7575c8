#include "mcp/server.hpp"

#include "platform/pipe_stream.hpp"

#include <mutex>

namespace tessivar::mcp {

std::string_view state_text(McpServerState state) {
  switch (state) {
    case McpServerState::Starting:
      return "starting";
    case McpServerState::Running:
      return "running";
    case McpServerState::Stopped:
      return "stopped";
    case McpServerState::Error:
      break;
  }
  return "error";
}

struct ReplySlotState {
  std::mutex mu;
  std::optional<ReplyOutcome> outcome;  // under mu; set at most once
  runtime::Latch done;                  // raised by the outcome or by the sender's end
};

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (auto slot = std::exchange(slot_, nullptr)) slot->done.raise();
}

void ReplySender::send(ReplyOutcome outcome) {
  auto slot = std::exchange(slot_, nullptr);
  if (!slot) return;
  {
    std::lock_guard lock(slot->mu);
    slot->outcome = std::move(outcome);
  }
  slot->done.raise();
}

boost::asio::awaitable<std::optional<ReplyOutcome>> ReplyReceiver::receive() {
  if (!slot_) co_return std::nullopt;
  if (!co_await slot_->done.wait()) co_return std::nullopt;
  std::lock_guard lock(slot_->mu);
  co_return std::exchange(slot_->outcome, std::nullopt);
}

std::pair<ReplySender, ReplyReceiver> make_reply_slot() {
  auto slot = std::make_shared<ReplySlotState>();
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
