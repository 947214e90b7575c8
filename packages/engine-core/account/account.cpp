/*
 * Keeps the engine's account state and renders it as JSON. `load` fills the session from two
 * files, the stored profile and the plan record, while the refresh token stays in the credential
 * store and is read when needed. Session data is reached through `session.with`; the file and
 * token helpers work outside it, so a caller that changes the session must also call `save` to
 * keep the change. The ID token helpers share one decoder and touch no state.
 */
#include "account/account.hpp"

#include "crypto/base64.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "platform/credential_store.hpp"

#include <filesystem>
#include <utility>

namespace tessivar::account {
namespace {

// An absent text becomes an explicit null, so the key is still there for the reader.
nlohmann::json opt_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// {"connections": [...]} when the record says the e-mail belongs to an
// account made with another sign-in method; only texts are passed on.
nlohmann::json link_required(const nlohmann::json& record) {
  // Null means no link is asked for. An object without a usable list still gives {"connections":
  // []}, and {"connections": ["a", 7]} gives {"connections": ["a"]}.
  auto link = record.find("linkRequired");
  if (link == record.end() || !link->is_object()) return nullptr;
  nlohmann::json connections = nlohmann::json::array();
  if (auto list = link->find("connections"); list != link->end() && list->is_array()) {
    for (const auto& one : *list)
      if (one.is_string()) connections.push_back(one);
  }
  return nlohmann::json{{"connections", std::move(connections)}};
}

nlohmann::json user_value(const std::optional<Profile>& profile) {
  if (!profile) return nullptr;
  return nlohmann::json{{"email", opt_text(profile->email)},
                        {"name", opt_text(profile->name)},
                        {"picture", opt_text(profile->picture)},
                        {"sub", profile->sub}};
}

// A member of another type counts as missing, so claims of an unexpected shape do not throw.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The decoded payload of a JWT as a JSON object, or none.
std::optional<nlohmann::json> id_token_claims(std::string_view id_token) {
  // Takes what lies between the first and second dot: "h.p.s" gives "p.s", then "p". Without a
  // second dot the rest is the payload; without a first one there are no claims.
  std::size_t first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = crypto::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = json::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  return std::move(claims).value();
}

// When the client with the identity timeout cannot be built, one with the builder's own defaults
// takes its place.
net::HttpClient identity_client(boost::asio::any_io_executor executor) {
  auto client = net::ClientBuilder().total_timeout(kIdentityTimeout).build(executor);
  if (client) return std::move(client).value();
  return std::move(net::ClientBuilder().build(executor)).value();
}

}  // namespace

// `path_in` is moved from, so both files are built from the member `path`, which must therefore be
// declared before them in the class.
AccountStore::AccountStore(AuthConfig config_in, std::filesystem::path path_in,
                           std::shared_ptr<platform::CredentialStore> credentials_in, net::HttpClient http_in)
    : config(std::move(config_in)),
      path(std::move(path_in)),
      credentials(std::move(credentials_in)),
      http(std::move(http_in)),
      file(path),
      plan_file(path.parent_path() / kPlanFile) {}

Result<Stored, json::Error> read_stored(std::string_view document) { return json::read<Stored>(document); }

std::string write_stored(const Stored& stored) { return json::write_pretty(stored); }

// A file that gives no bytes leaves its part of the session at the default. One that loads but
// does not parse is marked unreadable, and the other file is still tried.
std::shared_ptr<AccountStore> load(AuthConfig config, std::shared_ptr<platform::CredentialStore> credentials,
                                   boost::asio::any_io_executor executor) {
  auto state = std::make_shared<AccountStore>(std::move(config), paths::engine_dir() / "account.json",
                                              std::move(credentials), identity_client(std::move(executor)));
  if (auto bytes = state->file.load()) {
    auto stored = read_stored(*bytes);
    if (stored) state->session.with([&](AccountStore::Session& s) { s.stored = std::move(stored).value(); });
    else state->file.mark_unreadable();
  }
  if (auto bytes = state->plan_file.load()) {
    auto plan = json::read<PlanRecord>(*bytes);
    // A plan whose record is no object is treated like one that does not parse.
    if (plan && plan->record.is_object())
      state->session.with([&](AccountStore::Session& s) { s.plan = std::move(plan).value(); });
    else state->plan_file.mark_unreadable();
  }
  return state;
}

void save(AccountStore& state, const Stored& stored) {
  // Best effort by design: the engine reports the new profile from memory
  // until it restarts, and the next save tries again.
  (void)state.file.save(write_stored(stored));
}

// An error of the credential store reads as no token, so `view` then shows the session as expired
// unless a token is held in memory.
std::optional<std::string> read_refresh_token(AccountStore& state) {
  auto token = state.credentials->get(kCredentialService, kRefreshTokenUser);
  if (!token) return std::nullopt;
  return std::move(token).value();
}

// False tells the caller that the token was not kept and will not be there for a later read.
bool store_refresh_token(AccountStore& state, std::string_view token) {
  return state.credentials->set(kCredentialService, kRefreshTokenUser, token).ok();
}

void delete_refresh_token(AccountStore& state) {
  (void)state.credentials->remove(kCredentialService, kRefreshTokenUser);
}

// `sub` identifies the account, so a token without it gives no profile; the other claims may be
// missing.
std::optional<Profile> profile_from_id_token(std::string_view id_token) {
  auto claims = id_token_claims(id_token);
  if (!claims) return std::nullopt;
  auto sub = text_member(*claims, "sub");
  if (!sub) return std::nullopt;
  return Profile{std::move(*sub), text_member(*claims, "name"), text_member(*claims, "email"),
                 text_member(*claims, "picture")};
}

// Both issuer and audience must match the configuration. The expected issuer ends in a slash, and
// a token whose issuer lacks just that slash matches too.
bool id_token_is_ours(const AuthConfig& config, std::string_view id_token) {
  auto claims = id_token_claims(id_token);
  if (!claims) return false;
  auto iss = text_member(*claims, "iss");
  std::string issuer = "https://" + config.domain + "/";
  if (!iss || (*iss != issuer && *iss + "/" != issuer)) return false;
  // The audience may be one text or a list; in a list one entry equal to the client id is enough,
  // and entries that are no text are passed over.
  auto aud = claims->find("aud");
  if (aud == claims->end()) return false;
  if (aud->is_string()) return aud->get_ref<const std::string&>() == config.client_id;
  if (!aud->is_array()) return false;
  for (const auto& one : *aud)
    if (one.is_string() && one.get_ref<const std::string&>() == config.client_id) return true;
  return false;
}

// A start later than `now` counts as live, which keeps the difference below from going negative. A
// sign-in whose age has reached kSignInLifetime is no longer live.
bool is_live(const PendingSignIn& pending, Clock::time_point now) {
  if (pending.started > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - pending.started) < kSignInLifetime;
}

std::optional<std::string> user_sub(AccountStore& state) {
  return state.session.with([](const AccountStore::Session& s) -> std::optional<std::string> {
    if (!s.stored.profile) return std::nullopt;
    return s.stored.profile->sub;
  });
}

// The whole answer is built within one `session.with` call, so its fields describe the same moment
// of the session.
nlohmann::json view(AccountStore& state) {
  return state.session.with([&](const AccountStore::Session& in) {
    const auto& profile = in.stored.profile;
    std::string session = "signed_out";
    // The credential store is asked only when a profile exists and no token is in memory. A
    // profile with neither token is "expired", yet `signedIn` below stays true for it.
    if (profile) session = in.token || read_refresh_token(state) ? "active" : "expired";
    Clock::time_point now = Clock::now();
    bool signing_in = false;
    for (const auto& [state_text, pending] : in.pending) {
      if (!is_live(pending, now)) continue;
      signing_in = true;
      break;
    }
    // The plan is kept apart from the profile and may belong to another account, so it is shown
    // only when both have the same `sub`. Otherwise the entitlements, their time and the link
    // request are all null.
    const bool plan_shown = profile && in.plan && in.plan->sub == profile->sub;
    return nlohmann::json{{"backendUrl", state.config.backend_url},
                          {"entitlements", plan_shown ? in.plan->record : nlohmann::json(nullptr)},
                          {"entitlementsAt", plan_shown ? nlohmann::json(in.plan->at) : nlohmann::json(nullptr)},
                          {"error", opt_text(in.error)},
                          {"linkRequired", plan_shown ? link_required(in.plan->record) : nlohmann::json(nullptr)},
                          {"portalUrl", state.config.portal_url},
                          {"session", session},
                          {"sessionOnly", in.session_only},
                          {"signedIn", profile.has_value()},
                          {"signingIn", signing_in},
                          {"user", user_value(profile)}};
  });
}

}  // namespace tessivar::account

TESSIVAR_JSON_DEFINE(tessivar::account::Stored);
TESSIVAR_JSON_DEFINE(tessivar::account::PlanRecord);
