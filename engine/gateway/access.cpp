/*
 * Checks a gateway request in two stages and counts it when it passes. The bearer token is read
 * from the header first; the rest runs inside one store.with call, so registry, token, grant and
 * rate window are judged against one state of the record. The first check that fails returns its
 * finished reply, and nothing is counted before the last has passed. The slot for a running
 * request is a separate, later step, so a request turned away there has already used a place in
 * the window and in the day's count.
 */
#include "gateway/access.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "crypto/uuid.hpp"
#include "gateway/codes.hpp"
#include "gateway/front.hpp"
#include "gateway/state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace tessivar::gateway {

namespace {

constexpr const char* kNotValid = "The access token is not valid.";

api::Reply token_refusal(std::string_view message) { return api_error(401, "invalid_token", message); }

// The token of an Authorization header in one of the two spellings.
std::optional<std::string_view> bearer_token(const api::Request& req) {
  const std::string* value = req.header("authorization");
  // "Bearer " is seven characters, so the size test keeps substr(7) below in range.
  if (value == nullptr || value->size() < 7 || !gateway_visible(*value)) return std::nullopt;
  std::string_view text = *value;
  if (!text.starts_with("Bearer ") && !text.starts_with("bearer ")) return std::nullopt;
  // The view points into the request's own header, so it may be used only while req lives. A
  // header with nothing after "Bearer " gives an empty token, not none, and goes on to the lookup.
  return ascii::trim(text.substr(7));
}

// A scope counts only if the token and the app's registry entry both list it, so one taken from
// the app stops working for tokens issued before. With token {chat, images} and app {images},
// "images" fits, "chat" does not, and no required scope passes on the one they share.
bool scope_fits(const std::vector<std::string>& token_scopes, const std::vector<std::string>& app_scopes,
                std::optional<std::string_view> required) {
  return std::any_of(token_scopes.begin(), token_scopes.end(), [&](const std::string& s) {
    if (std::find(app_scopes.begin(), app_scopes.end(), s) == app_scopes.end()) return false;
    return !required || s == *required;
  });
}

using Checked = Result<AppAccess, api::Reply>;

// Steps 3 to 13, with the record locked.
Checked check_locked(GatewayStore& store, GatewayRecord& r, std::string_view token,
                     const std::optional<std::string>& origin, std::optional<std::string_view> scope) {
  const GatewayTiming& t = store.timing;
  std::int64_t now = t.now_ms();
  auto gate = current_registry(r, now);
  if (!gate) return Err(std::move(gate).error());
  auto issued = r.tokens.find(token_hash(token));
  if (issued == r.tokens.end()) return Err(token_refusal(kNotValid));
  const IssuedToken& entry = issued->second;
  // The expiry moment itself already counts as expired.
  if (now >= entry.expires_at) return Err(token_refusal("The access token expired. Use the refresh token."));
  // A token issued to a user other than the registry's current one gets the same answer as an
  // unknown token.
  if (entry.user_id != gate->user_id) return Err(token_refusal(kNotValid));
  const RegistryApp* app = find_app(gate->registry->apps, entry.client_id);
  if (app == nullptr) {
    return Err(api_error(403, "app_not_approved", "This app is not approved for your Tessivar account right now."));
  }
  if (auto refused = check_origin(*app, origin)) return Err(std::move(*refused));
  Grant* grant = find_grant(r, gate->user_id, entry.client_id);
  if (grant == nullptr) {
    return Err(api_error(401, "consent_required", "Access was revoked in Tessivar. Connect the app again."));
  }
  if (!scope_fits(entry.scopes, app->scopes, scope)) {
    std::string what = scope ? std::string(*scope) : "this endpoint";
    return Err(api_error(403, "scope_not_allowed", app->name + " is not allowed to use " + what + "."));
  }

  const RegistryLimits& limits = gate->registry->limits;
  // Keyed by app, so all tokens of one app share a window; the first request creates it.
  auto& window = r.rate_windows[entry.client_id];
  auto instant = t.steady_now();
  while (!window.empty() && window.front() < instant - t.rate_window) window.pop_front();
  // With a limit of 3 and three entries left after the trim, the fourth request is refused. It is
  // not added to the window, so repeated tries do not prolong the wait.
  if (window.size() >= limits.requests_per_minute) {
    return Err(api_error(429, "rate_limited",
                         "At most " + std::to_string(limits.requests_per_minute) + " requests a minute."));
  }
  window.push_back(instant);

  std::string today = day_text(now);
  // The first request of a new UTC day starts the count at 1, itself included. Later ones add to
  // it, stopping at the type's maximum instead of wrapping to 0.
  if (grant->day != today) {
    grant->day = std::move(today);
    grant->requests_today = 1;
  } else if (grant->requests_today < UINT32_MAX) {
    ++grant->requests_today;
  }
  grant->last_used_at = now;
  // Told to nobody: written on the store's timer, not before the answer.
  ++r.grants_version;
  r.counters_changed = true;
  // Copies, because app and limits refer to the registry held through gate, and the caller uses
  // them after the lock is gone.
  return AppAccess{*app, limits};
}

}  // namespace

std::string day_text(std::int64_t ms) { return clock::utc_day(ms); }

// The pointer leads into the record's own map, so changes through it are kept, as check_locked
// does with the counters. It must not outlive the lock.
Grant* find_grant(GatewayRecord& record, const std::string& user_id, const std::string& client_id) {
  auto user = record.grants.find(user_id);
  if (user == record.grants.end()) return nullptr;
  auto grant = user->second.find(client_id);
  return grant == user->second.end() ? nullptr : &grant->second;
}

Result<AppAccess, api::Reply> check_access(GatewayStore& store, const api::Request& req,
                                           const std::optional<std::string>& origin,
                                           std::optional<std::string_view> scope) {
  std::optional<std::string_view> token = bearer_token(req);
  if (!token) {
    return Err(token_refusal("Send the access token as \"Authorization: Bearer ...\". Get one with /auth/request."));
  }
  // One locked call for check and count, so two requests at once cannot both take the last place
  // in the window.
  return store.with([&](GatewayRecord& r) { return check_locked(store, r, *token, origin, scope); });
}

api::Reply models_list(GatewayStore& store, const api::Request& req, const std::optional<std::string>& origin) {
  auto access = check_access(store, req, origin, std::nullopt);
  if (!access) return std::move(access).error();
  // One fixed entry, whichever model is active; chat_completions drops the "model" member, so the
  // id an app sends back chooses nothing.
  nlohmann::json model = {{"created", 0}, {"id", "tessivar"}, {"object", "model"}, {"owned_by", "tessivar"}};
  return api::json_reply({{"data", nlohmann::json::array({model})}, {"object", "list"}});
}

Result<RequestSlot, api::Reply> admit_request(const std::shared_ptr<GatewayStore>& store, const std::string& client_id,
                                              std::uint32_t limit) {
  std::string request_id = "app-" + crypto::uuid_v4_hyphenated();
  // One call both tests the limit and takes the slot; null means the app is full. RequestSlot has
  // no destructor, so whoever receives it must see that release() is called.
  std::shared_ptr<runtime::Notify> reset = store->track_chat(client_id, request_id, limit);
  if (!reset) {
    std::string noun = limit == 1 ? " request" : " requests";
    return Err(api_error(429, "rate_limited", "At most " + std::to_string(limit) + noun + " at the same time."));
  }
  return RequestSlot{std::move(request_id), client_id, store, std::move(reset), false};
}

std::vector<GrantRow> grant_rows(const GatewayRecord& record, const std::string& today) {
  std::vector<GrantRow> rows;
  if (!record.user_id) return rows;
  auto user = record.grants.find(*record.user_id);
  if (user == record.grants.end()) return rows;
  for (const auto& [client_id, grant] : user->second) {
    // The stored count belongs to the grant's last day of use and is reset only by the next
    // request. A grant with 7 requests yesterday and none today therefore shows 0.
    rows.push_back(GrantRow{client_id, grant.scopes, grant.allowed_at, grant.last_used_at,
                            grant.day == today ? grant.requests_today : 0});
  }
  return rows;
}

}  // namespace tessivar::gateway
