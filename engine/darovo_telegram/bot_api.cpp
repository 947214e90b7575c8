/*
 * Sends one request to the Telegram Bot API and sorts what comes back into the answer's result or
 * an error of a code and a text. The code tells how far the call came: 0 when no answer arrived,
 * the HTTP status when one arrived but its body could not be used, and Telegram's own error_code
 * when a refusal carries a usable one. The connections view is built from a snapshot of the link,
 * and the change event carries that same view.
 */
#include "darovo_telegram/bot_api.hpp"

#include "api/app_state.hpp"
#include "darovo/store.hpp"
#include "json/value.hpp"
#include "net/body.hpp"
#include "net/form.hpp"
#include "net/guard.hpp"
#include "net/url.hpp"
#include "records/telegram.hpp"
#include "runtime/events.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::darovo_telegram {

namespace asio = boost::asio;

namespace {

// The error_code when it is a whole number that fits 16 bits.
std::optional<std::uint16_t> telegram_code(const nlohmann::json& answer) {
  auto it = answer.find("error_code");
  if (it == answer.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is true for unsigned values too. A
  // code of 70000 matches here, fails the range and ends as nothing, so the HTTP status stays in
  // the error.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

// Starts from the HTTP status and the general text and replaces each only with a usable field. A
// 502 whose body is [] stays 502 with kRefused; an error_code of 409 without a description gives
// 409 with kRefused.
BotApiError telegram_refusal(const nlohmann::json& answer, std::uint16_t status) {
  BotApiError error{status, std::string(kRefused)};
  if (!answer.is_object()) return error;
  if (auto code = telegram_code(answer)) error.code = *code;
  auto description = answer.find("description");
  if (description != answer.end() && description->is_string()) error.message = description->get<std::string>();
  return error;
}

std::string too_large() { return "The response body is larger than " + std::to_string(kMaxAnswer) + " bytes."; }

std::string body_failure(const net::BodyError& error) {
  return error.fault == net::BodyFault::kTooLarge ? too_large() : error.message;
}

// A status that does not fit becomes 0, which callers read as no answer at all.
std::uint16_t telegram_status(int status) {
  return status > 0 && status <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(status) : 0;
}

}  // namespace

BotClient client(const asio::any_io_executor& executor, std::chrono::milliseconds limit) {
  auto builder = net_guard::client_builder(net_guard::kDarovoTelegram);
  builder.total_timeout(limit).max_body(kMaxAnswer);
  return builder.build(executor);
}

asio::awaitable<Result<nlohmann::json, BotApiError>> call(BotClient& client, std::string token, std::string method,
                                                          nlohmann::json body) {
  std::string base = api_base();
  if (auto url = net::Url::parse(base)) {
    // A host refused here ends the call before the token is put into a URL.
    auto allowed = net_guard::check_host(url->host(), net_guard::kDarovoTelegram);
    if (!allowed) co_return Err(BotApiError{0, std::move(allowed).error()});
  }
  // A failed build is kept in the client itself, so each call made with it reports the same reason
  // under code 0.
  if (!client) co_return Err(BotApiError{0, std::string(kNoAnswer) + client.error().message});

  net::HttpRequest request;
  request.method = "POST";
  // One path segment whatever was pasted: a "/", "?", "#" or "%" in the
  // token cannot move the request; ":" stays as BotFather writes it.
  request.url = base + "/bot" + net::path_segment_encode(token, ":") + "/" + net::path_segment_encode(method);
  request.headers.push_back({"content-type", "application/json"});
  request.body = json::write_compact(body);
  request.credentials = true;
  // Opened, not sent whole: once the head has come, a body that breaks off
  // or runs past the cap is an answer of that status, not a missing one.
  auto opened = co_await client->open(std::move(request));
  if (!opened) co_return Err(BotApiError{0, std::string(kNoAnswer) + opened.error().message});
  std::uint16_t status = telegram_status(opened->status());
  // Ends early on what the headers announce; the read below keeps its own cap for a body that
  // announced no size.
  if (net::announces_too_much(opened->headers(), kMaxAnswer))
    co_return Err(BotApiError{status, std::string(kUnexpectedAnswer) + too_large()});
  auto answer = co_await net::read_body(*opened, {.max_bytes = kMaxAnswer});
  if (!answer) co_return Err(BotApiError{status, std::string(kUnexpectedAnswer) + body_failure(answer.error())});
  auto read = json::parse(answer->bytes);
  if (!read) co_return Err(BotApiError{status, std::string(kUnexpectedAnswer) + read.error().message});
  nlohmann::json parsed = std::move(*read);
  if (parsed.is_object()) {
    auto ok = parsed.find("ok");
    // Success rests on a boolean true in "ok", not on the HTTP status. {"ok":true} without a
    // result gives null; "ok":1 or an array goes on to the refusal.
    if (ok != parsed.end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = parsed.find("result");
      co_return result == parsed.end() ? nlohmann::json(nullptr) : std::move(*result);
    }
  }
  co_return Err(telegram_refusal(parsed, status));
}

nlohmann::json connections_view(const api::AppState& state) {
  return {{"telegram", records::telegram_state_value(state.darovo->telegram.snapshot())}};
}

void publish_changed(const api::AppState& state) {
  runtime::publish(state.events, "darovo.telegram.changed", connections_view(state));
}

}  // namespace tessivar::darovo_telegram
