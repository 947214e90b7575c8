// The long-poll cycle: poll only while something needs Telegram, read the
// token anew each time, keep the link's error and offset current, record
// every message's chat and turn messages of allowed chats into flights of
// the bots whose telegram trigger matches.
#include "darovo_telegram/poll.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "darovo/flights.hpp"
#include "darovo/matching.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "darovo_telegram/bot_api.hpp"
#include "files/log.hpp"
#include "net/redact.hpp"
#include "records/telegram.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <limits>
#include <utility>

namespace tessivar::darovo_telegram {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTokenName = "TELEGRAM_BOT_TOKEN";

// The timer lives in the coroutine's frame, so it outlasts the wait it serves.
asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// An integer that fits a signed 64-bit number.
std::optional<std::int64_t> as_int64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // Both kinds count as integers to the JSON library, so the unsigned ones are left to the next
  // test. There 9223372036854775808, one past the signed maximum, gives nothing instead of turning
  // negative.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  return std::nullopt;
}

// The pointer leads into the object given and holds only as long as that object lives unchanged.
// Anything that is not an object gives null, so callers may pass in whatever Telegram sent.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Copies the value whatever its type; a missing one becomes null, so the trigger data keeps the
// same keys for every message.
nlohmann::json as_sent(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr ? *value : nlohmann::json(nullptr);
}

std::string chat_title(const nlohmann::json& chat) {
  if (const std::string* title = text_member(chat, "title")) return *title;
  const std::string* first = text_member(chat, "first_name");
  const std::string* last = text_member(chat, "last_name");
  // The joining space is trimmed again: "Ada" without a last name gives "Ada", and two missing
  // names leave only the space, which trims to nothing and lets the username have its turn.
  std::string joined = (first ? *first : std::string()) + " " + (last ? *last : std::string());
  std::string_view trimmed = utf8::trim_space(joined);
  if (!trimmed.empty()) return std::string(trimmed);
  if (const std::string* username = text_member(chat, "username")) return *username;
  return "chat";
}

// Asked anew each round, so a disconnect takes effect once the running call has returned. Without
// a trigger in use, an open Darovo app is enough to keep polling, which is how new chats can show
// up there.
bool needs_polling(const api::AppState& state) {
  if (!state.darovo->telegram.is_connected()) return false;
  return darovo::telegram_in_use(*state.darovo) || api::is_app_connected(state, "darovo");
}

std::string refusal_text(const BotApiError& error) {
  // The token is part of the request path, so a wrong one can come back as an unknown path as well
  // as an unauthorized call.
  if (error.code == 401 || error.code == 404) return std::string(kTokenRefused);
  if (error.code == 409) return std::string(kOtherReader);
  return error.message;
}

void set_error(const api::AppState& state, const std::optional<std::string>& error) {
  // The loop reports the state of the link after every call; a round for which the store returns
  // false is neither logged nor published.
  if (!state.darovo->telegram.set_error(error)) return;
  if (error) main::log("darovo: Telegram: " + net::redact(*error));
  publish_changed(state);
}

// The flights of one message from an allowed chat, one per matching bot.
void start_flights(api::AppState& state, const records::TelegramChat& chat, const nlohmann::json& message,
                   const std::string& text) {
  darovo::DarovoStore& store = *state.darovo;
  const std::uint64_t now_ms = clock::unix_ms();
  // A message without a usable date counts as sent at 0, the start of 1970, and so falls to the
  // age check below.
  const std::int64_t date = as_int64(member(message, "date")).value_or(0);
  // Telegram's dates are in seconds, the clock in milliseconds. A message exactly
  // kMaxMessageAgeSecs old still passes; one a second older starts nothing, as after a long time
  // offline.
  if (date < static_cast<std::int64_t>(now_ms / 1000) - kMaxMessageAgeSecs) return;

  auto link = store.telegram.snapshot();
  // The link may have gone since the call was made; the triggers are then matched with an empty
  // username.
  const std::string bot_user = link ? link->username : std::string();
  const nlohmann::json from = member(message, "from") ? *member(message, "from") : nlohmann::json::object();
  // Built once and copied into each bot's trigger. Only this copy of the text is shortened; the
  // matching below sees all of it.
  const nlohmann::json data{{"chat", chat.alias},
                            {"chatId", chat.id},
                            {"chatTitle", chat.title},
                            {"date", as_sent(message, "date")},
                            {"from", {{"name", as_sent(from, "first_name")}, {"username", as_sent(from, "username")}}},
                            {"messageId", as_sent(message, "message_id")},
                            {"text", std::string(utf8::first_chars(text, kTriggerTextChars))}};

  for (const records::FlightPlan& plan : darovo::telegram_trigger_targets(store, chat.alias, text, bot_user)) {
    // The message is not kept for later: the offset moves past it all the same, so this bot never
    // gets it.
    if (darovo::is_in_flight(store, plan.id)) {
      main::log("darovo: " + plan.id + " is still flying, a Telegram message was not handled");
      continue;
    }
    // The count is read again for each bot. With a limit of 5, the fifth flight is still queued
    // and a message after it only publishes the limit.
    if (darovo::flights::count_today(store, plan.id, now_ms) >= plan.limits.flights_per_day) {
      darovo_api::publish_limit(state, plan);
      continue;
    }
    records::FlightTrigger trigger{.type = "telegram", .data = data, .by = {}};
    auto queued = darovo_api::queue_flight(state, plan, records::FlightMode::Live, std::move(trigger));
    if (!queued) main::log("darovo: could not queue a Telegram flight for " + plan.id + ": " + queued.error());
  }
}

void handle_message(api::AppState& state, const nlohmann::json& update) {
  const nlohmann::json* message = member(update, "message");
  if (message == nullptr || !message->is_object()) return;
  const nlohmann::json* chat = member(*message, "chat");
  if (chat == nullptr || !chat->is_object()) return;
  auto chat_id = as_int64(member(*chat, "id"));
  if (!chat_id) return;
  const std::string* kind = text_member(*chat, "type");
  const std::string* text = text_member(*message, "text");
  // Photos and other media carry their words as a caption. A message with neither is still
  // recorded, with an empty text.
  if (text == nullptr) text = text_member(*message, "caption");
  const std::string body = text ? *text : std::string();

  // Recording comes before the state check, so chats that are not allowed are kept current too;
  // the state judged below is the one this call returns.
  auto recorded = state.darovo->telegram.record_chat(*chat_id, chat_title(*chat), kind ? *kind : "private", body);
  if (recorded.is_new) {
    // Pending until the user allows it: a first message starts nothing.
    main::log("darovo: new Telegram chat " + recorded.chat.alias + " waits for approval");
    runtime::publish(state.events, "darovo.telegram.chat", records::chat_value(recorded.chat));
    publish_changed(state);
    return;
  }
  if (recorded.chat.state != records::ChatState::Allowed) return;
  start_flights(state, recorded.chat, *message, body);
}

// The offset past every update with a usable id, whatever its message.
std::int64_t handle_updates(api::AppState& state, const nlohmann::json& updates, std::int64_t offset) {
  // An answer of another shape leaves the offset as it was, so the next round asks from the same
  // place.
  if (!updates.is_array()) return offset;
  for (const nlohmann::json& update : updates) {
    auto id = as_int64(member(update, "update_id"));
    // The highest id wins whatever the order: from offset 10, ids 12 and 11 give 13 and leave it
    // at 13. The largest 64-bit id is passed over because adding one would overflow.
    if (id && *id < std::numeric_limits<std::int64_t>::max()) offset = std::max(offset, *id + 1);
    handle_message(state, update);
  }
  return offset;
}

}  // namespace

std::optional<std::string> read_token(const std::shared_ptr<darovo::DarovoStore>& store) {
  return store->vault.get(kTokenName);
}

// Runs rounds without end: check the need, read the token, ask for updates, handle them, store the
// offset. One client serves all rounds, while link and token are read each time, so a changed
// token is used from the next call on.
asio::awaitable<void> poll_task(std::shared_ptr<api::AppState> state, PollTiming timing) {
  BotClient bot = client(co_await asio::this_coro::executor);
  for (;;) {
    if (!needs_polling(*state)) {
      co_await sleep_for(timing.idle);
      continue;
    }
    std::optional<std::string> token;
    try {
      // The vault read may block, so it runs on the pool. A read that throws is treated like a
      // missing token and tried again after the no_token wait.
      token = co_await runtime::on_pool(*state->blocking, [&] { return read_token(state->darovo); });
    } catch (const std::exception&) { token.reset(); }
    if (!token) {
      // No log line: the link's error says it.
      if (state->darovo->telegram.set_error(std::string(kTokenMissing))) publish_changed(*state);
      co_await sleep_for(timing.no_token);
      continue;
    }

    auto link = state->darovo->telegram.snapshot();
    const std::int64_t offset = link ? link->offset : 0;
    // Telegram holds the request open for up to kLongPollSecs when there is nothing new. That must
    // stay below the client's limit, kCallLimit by default, or each quiet poll would end as a
    // missing answer.
    nlohmann::json body{
        {"offset", offset}, {"timeout", kLongPollSecs}, {"allowed_updates", nlohmann::json::array({"message"})}};
    auto answer = co_await call(bot, std::move(*token), "getUpdates", std::move(body));
    if (!answer) {
      set_error(*state, refusal_text(answer.error()));
      // Code 0 means no usable contact and takes the no_answer wait. A 409, or a 502 with an
      // unreadable body, did come from the other end and takes the refused wait.
      co_await sleep_for(answer.error().code == 0 ? timing.no_answer : timing.refused);
      continue;
    }
    set_error(*state, std::nullopt);
    // The offset is stored only after the updates are handled. Sending it in the next call is what
    // confirms them to Telegram, so updates cut off midway are delivered again rather than lost.
    state->darovo->telegram.set_offset(handle_updates(*state, *answer, offset));
  }
}

}  // namespace tessivar::darovo_telegram
