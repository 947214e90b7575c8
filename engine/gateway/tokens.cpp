/*
 * Turns an allowed consent request or a refresh token into a fresh pair of access and refresh
 * tokens. token_endpoint parses the body, then runs one of two exchanges under the store's lock;
 * both check their conditions first and end in mint_tokens through minted. The record keeps hashes
 * of the tokens, and their text goes out in the answer alone. Each Exchanged tells token_endpoint
 * what to do after unlocking: save the grants, then publish the change. Access tokens live in
 * memory only, while refresh hashes sit in the grant and go to grants.json with it.
 */
#include "gateway/tokens.hpp"

#include "api/http/readers.hpp"
#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "gateway/access.hpp"
#include "gateway/codes.hpp"
#include "gateway/consent.hpp"
#include "gateway/front.hpp"
#include "gateway/state.hpp"
#include "json/instances.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::gateway {

namespace {

using records::gateway::TokenBody;

constexpr std::size_t kTokenBytes = 32;

// An exchange's answer and what follows it once the record is unlocked.
struct Exchanged {
  Exchanged(api::Reply r, bool c = false, bool m = false) : reply(std::move(r)), changed(c), minted(m) {}
  api::Reply reply;
  bool changed = false;  // publish gateway.changed
  bool minted = false;   // the grant changed: on the disk before the answer
};

api::Reply bad_grant(std::string_view message) { return oauth_error(400, "invalid_grant", message); }

// A stock OAuth client sends the token request as a form: the same keys,
// unknown ones ignored and a repeated one refused, as in the JSON object.
std::optional<TokenBody> form_token_body(std::string_view bytes) {
  auto form = api::read_form(bytes, {"grant_type", "request_id", "code_verifier", "client_id", "refresh_token"});
  if (!form || !form->get("grant_type")) return std::nullopt;
  return TokenBody{.grant_type = *form->get("grant_type"),
                   .request_id = form->get("request_id"),
                   .code_verifier = form->get("code_verifier"),
                   .client_id = form->get("client_id"),
                   .refresh_token = form->get("refresh_token")};
}

std::optional<TokenBody> read_token_body(std::string_view content_type, std::string_view bytes) {
  if (api::media_type(content_type) == "application/x-www-form-urlencoded") return form_token_body(bytes);
  auto body = json::read<TokenBody>(bytes);
  if (!body) return std::nullopt;
  return std::move(*body);
}

Exchanged minted(GatewayRecord& r, std::int64_t now, const std::string& user_id, const std::string& client_id,
                 const std::vector<std::string>& scopes, bool changed) {
  nlohmann::json answer = mint_tokens(r, now, user_id, client_id, scopes);
  // Without a higher version, save_grants would find nothing new and skip the write. It is raised
  // under the same lock as the change.
  ++r.grants_version;
  return {api::json_reply(answer), changed, true};
}

Exchanged consent_exchange(GatewayStore& store, GatewayRecord& r, const TokenBody& body, const std::string& user_id,
                           const std::optional<std::string>& origin) {
  if (!body.request_id || !body.code_verifier) {
    return {oauth_error(400, "invalid_request", "request_id and code_verifier are required.")};
  }
  auto it = r.requests.find(*body.request_id);
  if (it == r.requests.end()) return {bad_grant("Unknown or finished request. Start a new one.")};
  ConsentRequest& request = it->second;
  // Checked before anything in the record changes, so a wrong verifier leaves the request waiting
  // and its poll time untouched.
  if (!pkce_matches(*body.code_verifier, request.code_challenge)) {
    return {bad_grant("code_verifier does not match the code_challenge.")};
  }
  if (request.origin != origin) return {bad_grant("The token must be requested from the same origin as the request.")};
  const GatewayTiming& t = store.timing;
  std::int64_t now = t.now_ms();
  // With a life of 300,000 ms, a request made at 1,000,000 is still taken at 1,300,000 and is
  // erased at 1,300,001.
  if (now - request.created_at > t.request_life_ms) {
    r.requests.erase(it);
    return {oauth_error(400, "expired_token", "The request expired before it was allowed. Start a new one.")};
  }

  if (request.decision == Decision::kPending) {
    auto polled = t.steady_now();
    bool too_soon = request.last_poll && polled - *request.last_poll < t.poll_gap;
    // Stored for an early poll too, so the gap counts from the last attempt: with a gap of 1,000
    // ms, polls at 0, 600 and 1,200 get slow_down for the second and the third.
    request.last_poll = polled;
    if (too_soon) return {oauth_error(400, "slow_down", "Poll every 2 seconds.")};
    return {oauth_error(400, "authorization_pending", "Waiting for the user to allow the app in Tessivar Hub.")};
  }
  // request refers into the map entry, so its contents are moved out before the erase. The request
  // is used up whatever the decision was: repeating the exchange gives invalid_grant.
  ConsentRequest taken = std::move(request);
  r.requests.erase(it);
  if (taken.decision == Decision::kDenied) {
    return {oauth_error(400, "access_denied", "The user denied access in Tessivar.")};
  }
  // The registry may have been replaced since the request was made. Reading it unchecked relies on
  // the current_registry gate in token_endpoint having passed.
  if (find_app(r.registry->apps, taken.client_id) == nullptr) {
    return {oauth_error(403, "app_not_approved", "This app is no longer approved.")};
  }
  return minted(r, now, user_id, taken.client_id, taken.scopes, true);
}

Exchanged refresh_exchange(GatewayStore& store, GatewayRecord& r, const TokenBody& body, const std::string& user_id,
                           const std::optional<std::string>& origin) {
  if (!body.client_id || !body.refresh_token) {
    return {oauth_error(400, "invalid_request", "client_id and refresh_token are required.")};
  }
  const RegistryApp* app = find_app(r.registry->apps, *body.client_id);
  if (app == nullptr) {
    return {oauth_error(403, "app_not_approved", "This app is not approved for your Tessivar account right now.")};
  }
  if (auto refused = check_origin(*app, origin)) return {std::move(*refused)};
  Grant* grant = find_grant(r, user_id, *body.client_id);
  if (grant == nullptr) return {bad_grant("This app is not allowed in Tessivar. Connect it again.")};
  std::int64_t now = store.timing.now_ms();
  std::string hash = token_hash(*body.refresh_token);
  // Finds and removes the token in one step, so each refresh token works once. An expired match is
  // not removed here and counts as invalid.
  auto removed = std::erase_if(grant->refresh, [&](const RefreshEntry& e) { return e.hash == hash && e.exp > now; });
  if (removed == 0) return {bad_grant("The refresh token is not valid. Connect the app again.")};
  // mint_tokens stores this list in the grant, so a refresh can narrow the scopes but not widen
  // them: granted a and b, with the app now limited to a, leaves a, and b stays gone even if the
  // app regains it.
  std::vector<std::string> scopes = keep_granted_scopes(grant->scopes, app->scopes);
  return minted(r, now, user_id, *body.client_id, scopes, false);
}

}  // namespace

std::string new_token(std::string_view prefix) {
  return std::string(prefix) + crypto::base64url_encode(random_bytes(kTokenBytes));
}

bool pkce_matches(std::string_view verifier, std::string_view challenge) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  crypto::Digest digest = crypto::sha256(verifier);
  std::string expected =
      crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // This is PKCE's S256 check: the Base64url text of the verifier's SHA-256 digest must equal the
  // challenge stored with the request.
  return crypto::equal_constant_time(expected, challenge);
}

std::vector<std::string> keep_granted_scopes(const std::vector<std::string>& granted,
                                             const std::vector<std::string>& app_scopes) {
  std::vector<std::string> kept;
  for (const auto& s : granted) {
    if (std::find(app_scopes.begin(), app_scopes.end(), s) != app_scopes.end()) kept.push_back(s);
  }
  return kept;
}

nlohmann::json mint_tokens(GatewayRecord& r, std::int64_t now, const std::string& user_id, const std::string& client_id,
                           const std::vector<std::string>& scopes) {
  std::string access = new_token(kAccessPrefix);
  std::string refresh = new_token(kRefreshPrefix);
  std::erase_if(r.tokens, [&](const auto& entry) { return entry.second.expires_at <= now; });
  r.tokens.insert_or_assign(token_hash(access), IssuedToken{client_id, user_id, scopes, now + kAccessLifeMs});

  // try_emplace leaves an existing grant in place, so allowed_at keeps the time the grant was
  // first made while scopes are replaced on each mint.
  auto [grant, made] = r.grants[user_id].try_emplace(client_id);
  if (made) grant->second.allowed_at = now;
  grant->second.scopes = scopes;
  auto& entries = grant->second.refresh;
  std::erase_if(entries, [&](const RefreshEntry& e) { return e.exp <= now; });
  entries.push_back(RefreshEntry{token_hash(refresh), now + kRefreshLifeMs});
  // Entries are appended, so the oldest is at the front: one entry over kRefreshKept drops the
  // first, and the one just added stays.
  if (entries.size() > kRefreshKept) entries.erase(entries.begin(), entries.end() - kRefreshKept);

  return {{"access_token", std::move(access)},
          {"expires_in", kAccessLifeMs / 1000},
          {"refresh_token", std::move(refresh)},
          {"scope", joined(scopes, " ")},
          {"token_type", "Bearer"}};
}

boost::asio::awaitable<api::Reply> token_endpoint(GatewayStore& store, std::optional<std::string> origin,
                                                  std::string bytes, std::string content_type) {
  auto body = read_token_body(content_type, bytes);
  if (!body) co_return oauth_error(400, "invalid_request", "Send the token request as JSON.");

  // The whole exchange runs in one hold of the lock, so two requests with the same refresh token
  // cannot both find it.
  Exchanged done = store.with([&](GatewayRecord& r) -> Exchanged {
    auto gate = current_registry(r, store.timing.now_ms());
    if (!gate) return {std::move(gate).error()};
    std::string user_id = gate->user_id;
    if (body->grant_type == "refresh_token") return refresh_exchange(store, r, *body, user_id, origin);
    if (body->grant_type == "tessivar_request") return consent_exchange(store, r, *body, user_id, origin);
    return {oauth_error(400, "unsupported_grant_type", "Use grant_type \"tessivar_request\" or \"refresh_token\".")};
  });
  // The refresh token of the answer must still be good after a crash, and
  // the one it replaced must not come back.
  if (done.minted) co_await store.save_grants();
  // Only a successful consent exchange sets changed, and the event goes out after the save has
  // ended.
  if (done.changed) publish_changed(store);
  co_return std::move(done.reply);
}

}  // namespace tessivar::gateway
