// darovo_telegram/poll: the long poll that brings the connected bot's
// messages in. Owns the cycle (whether to poll, the token, getUpdates, the
// link's offset and error), the recording of every message's chat and the
// flights that messages of allowed chats start.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::darovo {
class DarovoStore;
}

namespace tessivar::darovo_telegram {

// The waits between cycles, which tests shorten.
struct PollTiming {
  std::chrono::milliseconds idle{std::chrono::seconds(3)};        // nothing needs Telegram
  std::chrono::milliseconds no_token{std::chrono::seconds(15)};   // the vault has no token
  std::chrono::milliseconds no_answer{std::chrono::seconds(10)};  // Telegram's answer was not used
  std::chrono::milliseconds refused{std::chrono::seconds(30)};    // Telegram answered with a code
};

inline constexpr std::int64_t kLongPollSecs = 25;
inline constexpr std::int64_t kMaxMessageAgeSecs = 600;
inline constexpr std::size_t kTriggerTextChars = 4000;

inline constexpr std::string_view kTokenMissing = "The Telegram token is missing. Connect Telegram again.";
inline constexpr std::string_view kTokenRefused =
    "Telegram does not accept the token any more. Connect Telegram again with a new token.";
inline constexpr std::string_view kOtherReader =
    "Another program reads this bot's messages (a webhook or another app). Stop it, or use a new bot for Darovo.";

// The bot token from the vault; blocks on the credential store.
std::optional<std::string> read_token(const std::shared_ptr<darovo::DarovoStore>& store);

// Never returns; takes no activity guard, so it never keeps the engine up.
boost::asio::awaitable<void> poll_task(std::shared_ptr<api::AppState> state, PollTiming timing = {});

}  // namespace tessivar::darovo_telegram
