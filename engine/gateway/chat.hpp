// gateway/chat: POST /v1/chat/completions on the gateway listener: the body
// checks and changes, the wait for the chat's head and the reply head.
// Owns the reply body that relays the answer, the release of a request's
// slot, and the chat on this computer's model (local_chat), which the
// listener's route awaits.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "base/failure.hpp"
#include "base/result.hpp"
#include "road/answer_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::gateway {

class GatewayStore;
struct RequestSlot;

// One admitted chat request.
struct GatewayChatRequest {
  std::string client_id;
  std::string app_name;
  nlohmann::json body;  // the checked request object, without "model"
};

// The runtime answered: its status and content type, and the body still to
// come, which holds what the answer needs until it ends.
struct ChatHead {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::unique_ptr<road::AnswerStream> body;
};
// The request failed, under its code (none reads as "llm_unavailable"). A
// conflict is one only the user can settle (no model picked, none set up):
// the answer tells the app's client not to send the request again.
using ChatOutcome = Result<ChatHead, Failure>;

// Runs one admitted chat up to its head; none when nothing answered.
using ChatRunner = std::function<boost::asio::awaitable<std::optional<ChatOutcome>>(GatewayChatRequest)>;

// The app's chat on this computer's model: the active choice must be a
// local model the catalog lists, with the runtime installed and started;
// then the local road, queued and booked for the app.
boost::asio::awaitable<std::optional<ChatOutcome>> local_chat(api::AppState& state, GatewayChatRequest request);

// The reply body after a head: the answer's pieces as they come (empty ones
// skipped); its end ends the body, a broken answer breaks it off. It owns
// the slot and releases it finished at its end, unfinished when dropped
// before.
std::unique_ptr<api::ReplyStream> answer_body(std::unique_ptr<road::AnswerStream> answer, RequestSlot slot);

// POST /v1/chat/completions, answered by `run`.
boost::asio::awaitable<api::Reply> chat_completions(std::shared_ptr<GatewayStore> store, const api::Request& req,
                                                    const std::optional<std::string>& origin, const ChatRunner& run);

// gateway.activity for an app that is handed over now.
void publish_activity(const GatewayStore& store, const std::string& client_id, const std::string& name);

}  // namespace tessivar::gateway
