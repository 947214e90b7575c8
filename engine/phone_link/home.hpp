// phone_link/home: what a paired phone asks of this computer through the
// relay. Owns "home.chat" (the chat through the engine's own dispatcher,
// relayed as rpc:head, rpc:chunk and rpc:end with its usage event, and the
// error answers mapped for the phone), "home.wait" (whether the phone's
// chat waits for the GPU or its model, and who holds the GPU) and
// "home.models" (the models the phone may pick).
#pragma once

#include "phone_link/relay.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::api {
struct AppState;
struct Header;
}  // namespace tessivar::api

namespace tessivar::phone_link {

// The app the phone's requests run as.
inline constexpr std::string_view kPhoneApp = "tavory";
// A chat body's compact JSON text may be this long.
inline constexpr std::size_t kChatBodyLimit = 12'582'912;
// A conversation of 1 to this many bytes is the chat's run id.
inline constexpr std::size_t kMaxRunBytes = 80;
// How long after the answer's end the chat waits for its usage event.
inline constexpr std::chrono::milliseconds kUsageWait{1'500};
// An error answer is read up to this much: enough for any error body, and a
// misbehaving endpoint cannot fill memory with one.
inline constexpr std::size_t kErrorAnswerCap = 1 << 20;

// Sets the header (replacing one of that name) when the value is a valid
// header value: every byte a tab or 0x20 to 0xFF but 0x7F. Otherwise
// leaves the map as it was.
void set_header(std::vector<api::Header>& headers, std::string_view name, std::string_view value);

// "home.chat", a task of its own that rpc:cancel stops; `usage_wait` is
// kUsageWait but for tests.
boost::asio::awaitable<void> home_chat(std::shared_ptr<api::AppState> state, RelayRequest req, FrameSender queue,
                                       std::chrono::milliseconds usage_wait);
boost::asio::awaitable<void> home_chat(std::shared_ptr<api::AppState> state, RelayRequest req, FrameSender queue);

// The view of "home.wait" for conversation `conversation` from a GPU status
// object: null, or the loading or waiting view. `now` is Unix ms.
nlohmann::json wait_view(const nlohmann::json& gpu_status, const std::string& conversation, std::uint64_t now);

// "home.wait": one GPU snapshot, one reply, no waiting; the clock is the
// phone link's own.
void home_wait(api::AppState& state, const std::string& id, const nlohmann::json& params, const FrameSender& queue);
// The same in the relay's handler form, run inline.
boost::asio::awaitable<void> home_wait_request(std::shared_ptr<api::AppState> state, RelayRequest req,
                                               FrameSender queue);

// The result of "home.models" from the model choices, whether the account
// may use custom endpoints, and the LLM status.
nlohmann::json models_result(const nlohmann::json& choices, bool custom_approved, const nlohmann::json& llm_status);

// "home.models", a task of its own that nobody stops.
boost::asio::awaitable<void> home_models(std::shared_ptr<api::AppState> state, RelayRequest req, FrameSender queue);

}  // namespace tessivar::phone_link
