/*
 * Gives out the access token, from the session's cache while it is fresh, else by a refresh at the
 * identity service. access_token looks in the cache, waits for the refresh turn, looks again, and
 * only then reads the refresh token and posts it. The new token is cached before the turn is given
 * back, so callers waiting behind it send no request of their own. The code exchange of a sign-in
 * shares post_token_request and token_expiry.
 */
#include "account/token.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "runtime/cancelled.hpp"

#include <utility>

namespace tessivar::account {
namespace {

namespace asio = boost::asio;

// Far beyond any real token, and small enough that adding it to a steady
// clock reading cannot overflow.
constexpr std::chrono::seconds kLongestTokenLife{std::chrono::hours(24 * 365 * 10)};

struct RefreshRequest {
  std::string client_id;
  std::string grant_type;
  std::string refresh_token;
};

constexpr auto json_shape(const RefreshRequest*) {
  return json::record<RefreshRequest>("RefreshRequest", json::field("client_id", &RefreshRequest::client_id),
                                      json::field("grant_type", &RefreshRequest::grant_type),
                                      json::field("refresh_token", &RefreshRequest::refresh_token));
}

// The cached token when it is still fresh.
std::optional<std::string> fresh_token(AccountStore& state) {
  return state.session.with([](const AccountStore::Session& s) -> std::optional<std::string> {
    if (s.token && Clock::now() < s.token->expires) return s.token->value;
    return std::nullopt;
  });
}

// The refresh failed but the sign-in stands: where this is returned the refresh token has not been
// deleted, so a later call can try again.
Failure failed(std::string message) {
  return Failure{FailureKind::unavailable, std::string(kTokenFailed), std::move(message)};
}
Failure signed_out() { return Failure{FailureKind::refused, std::string(kTokenSignedOut), {}}; }

}  // namespace

Clock::time_point token_expiry(Clock::time_point now, const nlohmann::json& answer) {
  auto it = answer.is_object() ? answer.find("expires_in") : answer.end();
  // A missing, negative, fractional or text expires_in gets the default life, from which no margin
  // is taken.
  if (!answer.is_object() || it == answer.end() || !it->is_number_unsigned()) return now + kDefaultTokenLife;
  std::uint64_t seconds = it->get<std::uint64_t>();
  // Compared while unsigned, so a count too large for a signed 64-bit number is capped at
  // 315360000 seconds and never turns negative.
  auto life = seconds >= static_cast<std::uint64_t>(kLongestTokenLife.count())
                  ? kLongestTokenLife
                  : std::chrono::seconds(static_cast<std::int64_t>(seconds));
  // A life no longer than the margin gives now itself, which the strict comparison in fresh_token
  // already rejects, so the next call refreshes.
  return life > kExpiryMargin ? now + (life - kExpiryMargin) : now;
}

std::optional<std::string> answer_text(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Any status with a JSON body is an answer, so callers can read the service's error fields; a
// failed request or a body that does not parse is an error.
asio::awaitable<Result<TokenAnswer, std::string>> post_token_request(AccountStore& state, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = "https://" + state.config.domain + "/oauth/token";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.credentials = true;  // a refresh token, a code and its verifier
  auto sent = co_await state.http.send(std::move(request));
  if (!sent) co_return Err("Could not reach the sign-in service: " + sent.error().message);
  auto parsed = json::parse(sent->body);
  if (!parsed) co_return Err("error decoding response body: " + parsed.error().text());
  co_return TokenAnswer{sent->status, std::move(parsed).value()};
}

asio::awaitable<Result<std::string, Failure>> access_token(AccountStore& state) {
  if (auto token = fresh_token(state)) co_return std::move(*token);

  // Given back however the holder leaves, a cancelled coroutine included.
  runtime::Permit hold = co_await state.refresh_turn();
  if (!hold) co_return Err(runtime::cancelled_failure(std::string(kTokenFailed)));
  // Another caller may have refreshed while this one waited.
  if (auto token = fresh_token(state)) co_return std::move(*token);
  // Without a profile nobody is signed in, whatever the credential store holds, so the store is
  // not even read.
  bool signed_in = state.session.with([](const AccountStore::Session& s) { return s.stored.profile.has_value(); });
  if (!signed_in) co_return Err(signed_out());
  auto refresh_token = read_refresh_token(state);
  if (!refresh_token) co_return Err(signed_out());

  std::string body = json::write_compact(RefreshRequest{state.config.client_id, "refresh_token", *refresh_token});
  auto answer = co_await post_token_request(state, std::move(body));
  if (!answer) co_return Err(failed(std::move(answer).error()));
  const nlohmann::json& reply = answer->body;

  if (answer->status < 200 || answer->status > 299) {
    // Of the refusals only this code ends the session, as the refresh token can no longer be used.
    // The profile stays in the session; once the stored entry is gone, later calls are refused
    // without a request.
    if (answer_text(reply, "error") == "invalid_grant") {
      delete_refresh_token(state);
      state.session.with([](AccountStore::Session& s) {
        s.token.reset();
        s.error = "Your session ended. Sign in again.";
      });
      co_return Err(signed_out());
    }
    co_return Err(failed(answer_text(reply, "error_description").value_or("Sign-in refresh failed.")));
  }
  auto access = answer_text(reply, "access_token");
  if (!access) co_return Err(failed("No access token."));
  // A reply without a new refresh token leaves the stored one in use.
  if (auto rotated = answer_text(reply, "refresh_token")) (void)store_refresh_token(state, *rotated);

  Clock::time_point expires = token_expiry(Clock::now(), reply);
  state.session.with([&](AccountStore::Session& s) { s.token = CachedToken{*access, expires}; });
  co_return std::move(*access);
}

}  // namespace tessivar::account
