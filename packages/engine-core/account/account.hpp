// account: who is signed in. Owns the account store shared by every handler
// and task, the account file account.json with the user's profile, the
// refresh token's credential-store entry, the account view that the routes
// and the "account" event carry, and (in sign_in.cpp, token.cpp and
// plan.cpp) the sign-in flow, the access-token cache and the plan record.
#pragma once

#include "account/config.hpp"
#include "files/state_file.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"
#include "net/http_client.hpp"
#include "records/account.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/guarded.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::platform {
class CredentialStore;
}

namespace tessivar::account {

using records::Profile;
using Clock = std::chrono::steady_clock;

// The credential-store entry of the refresh token.
inline constexpr std::string_view kCredentialService = "Tessivar Engine";
inline constexpr std::string_view kRefreshTokenUser = "auth0-refresh-token";

// A pending sign-in can be completed for this long after it started.
inline constexpr std::chrono::seconds kSignInLifetime{600};
// At most this many sign-ins wait at once; a new one drops the oldest, so a
// client that keeps starting sign-ins cannot grow the table without bound.
inline constexpr std::size_t kMaxPendingSignIns = 32;

// The content of account.json; without a profile nobody is signed in.
struct Stored {
  std::optional<Profile> profile;
  bool operator==(const Stored&) const = default;
};

constexpr auto json_shape(const Stored*) {
  return json::record<Stored>("Stored", json::field("profile", &Stored::profile));
}

// The account's record as the backend last gave it (plan, credits, team,
// included hosted usage; its members are the backend's), with whose it is
// and when it was read (Unix ms). Kept in entitlements.json beside
// account.json, so the plan shows offline and after a restart.
struct PlanRecord {
  std::string sub;
  std::uint64_t at = 0;
  nlohmann::json record;
  bool operator==(const PlanRecord&) const = default;
};

constexpr auto json_shape(const PlanRecord*) {
  return json::record<PlanRecord>("PlanRecord", json::field("sub", &PlanRecord::sub),
                                  json::field("at", &PlanRecord::at), json::field("record", &PlanRecord::record));
}

inline constexpr std::string_view kPlanFile = "entitlements.json";

struct CachedToken {
  std::string value;
  Clock::time_point expires;
};

struct PendingSignIn {
  std::string verifier;
  Clock::time_point started;
};

// Every request to the identity service ends within this, connection,
// sending and the whole answer together.
inline constexpr std::chrono::seconds kIdentityTimeout{20};

// The account's store: fixed settings and clients, and the session that
// sign-ins and token refreshes change, behind its own lock.
class AccountStore {
 public:
  AccountStore(AuthConfig config, std::filesystem::path path, std::shared_ptr<platform::CredentialStore> credentials,
               net::HttpClient http);
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  const AuthConfig config;
  const std::filesystem::path path;
  const std::shared_ptr<platform::CredentialStore> credentials;
  // The client for the identity service (token refresh, code exchange).
  net::HttpClient http;

  // The changing part, all behind one mutex.
  struct Session {
    Stored stored;
    std::optional<CachedToken> token;
    std::optional<std::string> error;  // the last sign-in problem, for the user
    std::map<std::string, PendingSignIn> pending;  // by state
    bool session_only = false;  // this sign-in's refresh token is not stored
    std::optional<PlanRecord> plan;  // shown only while its sub is signed in
  };
  runtime::Guarded<Session> session;

  // The turn to refresh the token, held across the whole refresh so at most
  // one token request is under way; an empty Permit when the caller is
  // cancelled first.
  boost::asio::awaitable<runtime::Permit> refresh_turn() { return refresh_lock_.acquire(); }

  // Where account.json goes; sets an unreadable file aside before the first
  // save replaces it.
  files::StateFile file;
  // entitlements.json, beside it.
  files::StateFile plan_file;

 private:
  runtime::AsyncMutex refresh_lock_;
};

// The parsed account file; an error for anything that is not one.
Result<Stored, json::Error> read_stored(std::string_view document);
// The file's text: pretty, "profile" null or its four keys in order.
std::string write_stored(const Stored& stored);

// The state at start: the settings, <engine folder>/account.json read (a
// missing or broken file gives no profile), nothing cached or pending, the
// identity client on `executor`.
std::shared_ptr<AccountStore> load(AuthConfig config, std::shared_ptr<platform::CredentialStore> credentials,
                                   boost::asio::any_io_executor executor);

// Writes `stored` to account.json (0600, through account.json.tmp). Called
// inside the session's lock, so memory and file change together. A failed
// save is not reported; the change holds in memory.
void save(AccountStore& state, const Stored& stored);

// The refresh token's entry; failures count as no token / not stored and
// are never passed on (their texts could only confuse the user).
std::optional<std::string> read_refresh_token(AccountStore& state);
bool store_refresh_token(AccountStore& state, std::string_view token);
void delete_refresh_token(AccountStore& state);

// The profile an OpenID Connect identity token carries ("sub" a text; name,
// email and picture when they are texts). The signature is not checked.
std::optional<Profile> profile_from_id_token(std::string_view id_token);

// True when the identity token was issued by our identity service
// ("iss" https://<domain>/) for our client ("aud" the client id, or a list
// holding it). The token comes straight from the token endpoint over TLS,
// so this keeps a token meant for another client or issuer out.
bool id_token_is_ours(const AuthConfig& config, std::string_view id_token);

// A pending sign-in is live while under kSignInLifetime old (whole
// seconds), or when its start lies after `now` and its age is unknown.
bool is_live(const PendingSignIn& pending, Clock::time_point now);

// The signed-in user's subject, or none.
std::optional<std::string> user_sub(AccountStore& state);

// The account view: backendUrl, entitlements, entitlementsAt, error,
// linkRequired, portalUrl, session, sessionOnly, signedIn, signingIn, user
// (keys sorted as a JSON value). The plan record's three keys are null
// unless the record is the signed-in user's.
nlohmann::json view(AccountStore& state);

}  // namespace tessivar::account

TESSIVAR_JSON_DECLARE(tessivar::account::Stored);
TESSIVAR_JSON_DECLARE(tessivar::account::PlanRecord);
