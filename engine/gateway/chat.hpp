// gateway/chat: POST /v1/chat/completions on the gateway listener: the body
// checks and changes, the hand-over to the chat hook, the wait for the
// first answer and the reply head. Owns the request's answer channel
// (ChatAnswer messages from the chat task to the reply), the reply body
// that relays it, and the release of a request's slot.
#pragma once

#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessivar::gateway {

class GatewayStore;
struct RequestSlot;

namespace answer {
// The runtime answered: its status and content type.
struct Head {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
};
struct Chunk {
  std::string bytes;
};
struct End {};
// The request failed; no code reads as "llm_unavailable".
struct Error {
  std::optional<std::string> code;
  std::string message;
};
}  // namespace answer

// One head, chunks, one end; or an error instead of the head; or an error
// after some chunks when the stream breaks.
using ChatAnswer = std::variant<answer::Head, answer::Chunk, answer::End, answer::Error>;

namespace detail {
struct AnswerQueue;
}

// The sending end of an answer channel, shared by the state and the chat
// task; the channel closes when the last holder drops it.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<detail::AnswerQueue> queue);
  ~AnswerSender();
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;

  // Never waits (the channel is unbounded); false when the receiver is gone.
  bool send(ChatAnswer message) const;

 private:
  std::shared_ptr<detail::AnswerQueue> queue_;
};

class AnswerReceiver {
 public:
  explicit AnswerReceiver(std::shared_ptr<detail::AnswerQueue> queue);
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&&) = delete;
  ~AnswerReceiver();

  // The next message; none once the sender is gone and nothing is left. A
  // cancelled wait throws operation_aborted and loses nothing.
  boost::asio::awaitable<std::optional<ChatAnswer>> receive();

 private:
  std::shared_ptr<detail::AnswerQueue> queue_;
};

std::pair<std::shared_ptr<AnswerSender>, AnswerReceiver> answer_channel();

// The reply body after a head: chunks as they come; an end or a closed
// channel ends it, an error breaks it off. It owns the slot and releases it
// finished at its end, unfinished when dropped before.
std::unique_ptr<api::ReplyStream> answer_body(AnswerReceiver receiver, RequestSlot slot);

// POST /v1/chat/completions.
boost::asio::awaitable<api::Reply> chat_completions(std::shared_ptr<GatewayStore> store, const api::Request& req,
                                                    const std::optional<std::string>& origin);

// gateway.activity for an app that is handed over now.
void publish_activity(const GatewayStore& store, const std::string& client_id, const std::string& name);

}  // namespace tessivar::gateway
