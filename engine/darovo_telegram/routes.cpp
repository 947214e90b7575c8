// The connection routes: read the connections, connect a bot by its token,
// disconnect it, decide about one chat. Every success answers with the
// connections view built after the events.
#include "darovo_telegram/bot_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "darovo/store.hpp"
#include "files/log.hpp"
#include "records/api/automation.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::darovo_telegram {

namespace asio = boost::asio;

namespace {

// Key of the token in the vault. put_telegram stores under it, delete_telegram removes by it and
// publish_vault_changed reports it, so all three must keep using the same name.
constexpr std::string_view kTelegramTokenName = "TELEGRAM_BOT_TOKEN";
constexpr std::size_t kTelegramMinTokenBytes = 20;
constexpr std::string_view kTelegramBadToken =
    "This does not look like a Telegram bot token. Copy the whole token from BotFather, like 123456:ABC-DEF\u2026";
constexpr std::string_view kTelegramTokenRefused = "Telegram did not accept this token. Copy it again from BotFather.";

bool looks_like_bot_token(std::string_view token) {
  // A cheap shape test before any network call. "123456:ABC-DEF" has a colon and no space but only
  // 14 bytes, so it is refused for its length.
  return token.size() >= kTelegramMinTokenBytes && token.find(':') != std::string_view::npos && !utf8::has_space(token);
}

// Reads a string field of a Telegram result without throwing on its shape: a result that is not an
// object, a missing key and a value that is not a string all give the fallback.
std::string telegram_text_or(const nlohmann::json& result, const char* key, std::string fallback) {
  if (result.is_object()) {
    auto it = result.find(key);
    if (it != result.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// The event carries the entry's name, not the token itself.
void publish_vault_changed(const api::AppState& state) {
  runtime::publish(state.events, "darovo.vault.changed", {{"name", kTelegramTokenName}});
}

// The blocking-pool job, or its failure's description.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>, std::string>> telegram_pool_job(const api::AppState& state, F work) {
  try {
    // With no pool the job runs right here and blocks the calling coroutine's thread. An exception
    // derived from std::exception becomes the Err text on both paths.
    if (state.blocking == nullptr) co_return work();
    co_return co_await runtime::on_pool(*state.blocking, std::move(work));
  } catch (const std::exception& e) { co_return Err(std::string(e.what())); }
}

asio::awaitable<api::Reply> get_connections(api::AppState& state, api::Request&) {
  co_return api::json_reply(connections_view(state));
}

asio::awaitable<api::Reply> put_telegram(api::AppState& state, const api::Caller&, api::Request&,
                                         records::api::ConnectBody body) {
  // Trimmed first, so a newline pasted after the token does no harm, while a space inside it still
  // fails the check.
  std::string token(utf8::trim_space(body.token));
  if (!looks_like_bot_token(token)) co_return api::error(400, "invalid_token", kTelegramBadToken);

  BotClient bot = client(co_await asio::this_coro::executor);
  // Telegram has to accept the token before anything is stored; a failure up to here leaves the
  // vault and the link as they were.
  auto me = co_await call(bot, token, "getMe", nlohmann::json::object());
  if (!me) {
    // These two codes mean the token itself was refused, which the user can correct, hence 400.
    // Other failures become 502 with the call's own message.
    if (me.error().code == 401 || me.error().code == 404)
      co_return api::error(400, "invalid_token", kTelegramTokenRefused);
    co_return api::error_owned(502, "telegram_unreachable", std::move(me).error().message);
  }
  std::string username = telegram_text_or(*me, "username", "");
  // The name falls back to the username, which itself falls back to empty: with only a username
  // "my_bot", both are "my_bot".
  std::string name = telegram_text_or(*me, "first_name", username);

  std::shared_ptr<darovo::DarovoStore> store = state.darovo;
  // The job's outcome is the vault's refusal, if any.
  auto stored = co_await telegram_pool_job(state, [store, token = std::move(token)]() -> std::optional<std::string> {
    auto put = store->vault.put(kTelegramTokenName, token);
    if (!put) return std::move(put).error().message;
    return std::nullopt;
  });
  // Two layers of failure: an error in the outer result means the job threw, a value in the inner
  // optional is the vault's refusal text. Both must be checked before the link changes.
  if (!stored) co_return api::error_owned(500, "internal", std::move(stored).error());
  if (*stored) co_return api::error_owned(500, "vault", std::move(**stored));
  // The link is marked connected only once the vault holds the token, and the view is built after
  // that, so the reply shows the new state.
  store->telegram.connect(username, name);
  main::log("darovo: Telegram connected as @" + username);
  publish_changed(state);
  publish_vault_changed(state);
  co_return api::json_reply(connections_view(state));
}

asio::awaitable<api::Reply> delete_telegram(api::AppState& state, const api::Caller&, api::Request&) {
  std::shared_ptr<darovo::DarovoStore> store = state.darovo;
  (void)co_await telegram_pool_job(state, [store] { return store->vault.remove(kTelegramTokenName).ok(); });
  // Runs whatever the removal gave back, since its outcome is discarded above; the link is dropped
  // and both events go out in either case.
  store->telegram.disconnect();
  publish_changed(state);
  publish_vault_changed(state);
  co_return api::json_reply(connections_view(state));
}

asio::awaitable<api::Reply> post_chat(api::AppState& state, const api::Caller&, api::Request& req,
                                      records::api::ChatBody body) {
  std::string_view id_text = req.param("id");
  std::int64_t id = 0;
  std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);  // the router checked it
  // An alias missing from the body stays nullopt, while a blank one becomes an empty string, so
  // set_chat can tell the two apart.
  std::optional<std::string> alias;
  if (body.alias) alias = std::string(utf8::trim_space(*body.alias));
  auto [chat, refusal] = state.darovo->telegram.set_chat(id, body.state, alias);
  // A refused change returns before the event, so listeners hear only of accepted ones.
  if (!chat) co_return api::error_owned(400, "invalid_chat", std::string(refusal));
  publish_changed(state);
  co_return api::json_reply(connections_view(state));
}

}  // namespace

// The three handlers that change something take a Caller and carry the darovo_or_hub access rule;
// get_connections has neither.
void register_routes(api::Router& r) {
  r.get("/engine/v1/darovo/connections", get_connections);
  r.put("/engine/v1/darovo/connections/telegram", put_telegram).access(api::darovo_or_hub()).cancel_on_disconnect();
  r.del("/engine/v1/darovo/connections/telegram", delete_telegram).access(api::darovo_or_hub());
  r.post("/engine/v1/darovo/connections/telegram/chats/{id:i64}", post_chat).access(api::darovo_or_hub());
}

}  // namespace tessivar::darovo_telegram
