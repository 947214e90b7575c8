// gateway_link/chat: an outside app's chat on this computer's model. Owns
// the chat hook that the gateway calls for each admitted chat request and
// the task it starts, which runs the local road (model checks, runtime,
// GPU lease, recoveries, usage) and writes the answer channel.
#pragma once

#include "gateway/chat.hpp"
#include "gateway/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace tessivar::api {
struct AppState;
}

namespace tessivar::gateway_link {

// Holds only a weak reference: each task takes a strong one for its length.
gateway::ChatHook chat_hook(std::weak_ptr<api::AppState> state, boost::asio::any_io_executor executor);

boost::asio::awaitable<void> run_chat(std::weak_ptr<api::AppState> state, gateway::GatewayChatRequest request);

// A closed channel drops the message.
void send_error(const gateway::AnswerSender& answer, std::string_view code, std::string_view message);

}  // namespace tessivar::gateway_link
