/*
 * Runs the interactive sign-in, from the first address to the sign-out, over the session in
 * AccountStore. begin_sign_in files a random state with its secret verifier and sends out only the
 * verifier's hash. complete_sign_in takes that entry back by its state, trades code and verifier
 * for tokens, and writes token, profile and account file in one locked step before it tells the
 * backend. The session lock is held for short steps and never across a co_await, so the backend
 * step reads the profile afresh.
 */
#include "account/sign_in.hpp"

#include "account/token.hpp"
#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/uuid.hpp"
#include "json/record.hpp"
#include "net/form.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tessivar::account {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kScope = "openid profile email offline_access";
constexpr std::string_view kExpired = "This sign-in link has expired. Start again from Tessivar Hub.";

struct CodeExchange {
  std::string grant_type;
  std::string client_id;
  std::string code_verifier;
  std::string code;
  std::string redirect_uri;
};

constexpr auto json_shape(const CodeExchange*) {
  return json::record<CodeExchange>(
      "CodeExchange", json::field("grant_type", &CodeExchange::grant_type),
      json::field("client_id", &CodeExchange::client_id), json::field("code_verifier", &CodeExchange::code_verifier),
      json::field("code", &CodeExchange::code), json::field("redirect_uri", &CodeExchange::redirect_uri));
}

// What the backend's /auth/sync is told about the user.
struct SyncBody {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};

constexpr auto json_shape(const SyncBody*) {
  return json::record<SyncBody>("SyncBody", json::field("sub", &SyncBody::sub), json::field("email", &SyncBody::email),
                                json::field("name", &SyncBody::name), json::field("picture", &SyncBody::picture));
}

// Random version-4 UUIDs in simple form, concatenated: only unreserved
// characters, as PKCE wants, with the bits from the OS random source.
std::string random_hex(int uuids) {
  std::string out;
  for (int i = 0; i < uuids; ++i) out += crypto::uuid_v4();
  return out;
}

// begin_sign_in calls this before it adds its entry. Between such calls an expired entry can stay
// in the table, so is_pending and take_pending check is_live themselves.
void drop_stale(std::map<std::string, PendingSignIn>& pending, Clock::time_point now) {
  std::erase_if(pending, [&](const auto& entry) { return !is_live(entry.second, now); });
}

// Searches the whole map for the earliest start, as the keys are random and say nothing about age.
// With 32 live entries a new one makes 33, so the loop runs once and drops the oldest.
void drop_oldest_beyond(std::map<std::string, PendingSignIn>& pending, std::size_t limit) {
  while (pending.size() > limit) {
    auto oldest = std::min_element(pending.begin(), pending.end(),
                                   [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
    pending.erase(oldest);
  }
}

// The verifier of a live pending sign-in, which leaves the table: a code
// can be exchanged only once.
std::optional<std::string> take_pending(AccountStore& state, const std::string& state_text) {
  auto pending = state.session.with([&](AccountStore::Session& s) -> std::optional<PendingSignIn> {
    auto it = s.pending.find(state_text);
    if (it == s.pending.end()) return std::nullopt;
    // Moved out before the erase, which would destroy it. Find and erase share one lock, so of two
    // calls with the same state only one gets the verifier.
    PendingSignIn taken = std::move(it->second);
    s.pending.erase(it);
    return taken;
  });
  // Age is judged after the removal, so an expired entry is gone too, and the caller cannot tell
  // unknown, used and expired states apart.
  if (!pending || !is_live(*pending, Clock::now())) return std::nullopt;
  return std::move(pending->verifier);
}

// Tells the backend who signed in. Nothing depends on it: no token, a
// failed request or any answer lets the sign-in go on.
asio::awaitable<void> sync_with_backend(AccountStore& state) {
  // A copy, so the lock is free again before the waits below.
  std::optional<Profile> profile = state.session.with([](const AccountStore::Session& s) { return s.stored.profile; });
  if (!profile) co_return;  // signed out meanwhile
  auto token = co_await access_token(state);
  if (!token) co_return;
  net::HttpRequest request;
  request.method = "POST";
  request.url = state.config.backend_url + "/auth/sync";
  request.headers.push_back({"Authorization", "Bearer " + *token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::write_compact(SyncBody{profile->sub, profile->email, profile->name, profile->picture});
  (void)co_await state.http.send(std::move(request));
}

}  // namespace

// Encodes the 32 raw digest bytes, not their hex text, which gives 43 characters.
std::string code_challenge(std::string_view verifier) {
  crypto::Digest digest = crypto::sha256(verifier);
  return crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string begin_sign_in(AccountStore& state, std::string_view redirect_uri, bool step_up) {
  std::string state_text = random_hex(2);  // 64 hex digits
  std::string verifier = random_hex(4);    // 128: the longest verifier PKCE allows
  // Must come before the verifier is moved into the table; the address carries this hash and not
  // the verifier.
  std::string challenge = code_challenge(verifier);
  state.session.with([&](AccountStore::Session& s) {
    Clock::time_point now = Clock::now();
    drop_stale(s.pending, now);
    s.pending[state_text] = PendingSignIn{std::move(verifier), now};
    drop_oldest_beyond(s.pending, kMaxPendingSignIns);
    s.error.reset();
  });
  net::FormPairs pairs{
      {"response_type", "code"},           {"client_id", state.config.client_id},
      {"redirect_uri", redirect_uri},      {"scope", kScope},
      {"audience", state.config.audience}, {"state", state_text},
      {"code_challenge", challenge},       {"code_challenge_method", "S256"},
  };
  if (step_up) pairs.emplace_back("mfa_action", "stepup");
  return "https://" + state.config.domain + "/authorize?" + net::form_encode(pairs);
}

bool is_pending(AccountStore& state, std::string_view state_text) {
  return state.session.with([&](const AccountStore::Session& s) {
    auto it = s.pending.find(std::string(state_text));
    return it != s.pending.end() && is_live(it->second, Clock::now());
  });
}

// Passing no error also clears an earlier one; the profile and the tokens stay as they are.
void finish_sign_in(AccountStore& state, std::optional<std::string> error) {
  state.session.with([&](AccountStore::Session& s) {
    s.pending.clear();
    s.error = std::move(error);
  });
}

asio::awaitable<Result<Profile, std::string>> complete_sign_in(AccountStore& state, std::string code,
                                                               std::string state_text, std::string redirect_uri) {
  // The entry is used up before the request goes out: when the exchange fails the user has to
  // begin again, and a repeated callback gets the expired text.
  auto verifier = take_pending(state, state_text);
  if (!verifier) co_return Err(std::string(kExpired));

  std::string body = json::write_compact(CodeExchange{"authorization_code", state.config.client_id,
                                                      std::move(*verifier), std::move(code), std::move(redirect_uri)});
  auto answer = co_await post_token_request(state, std::move(body));
  if (!answer) co_return Err(std::move(answer).error());
  const nlohmann::json& reply = answer->body;

  // The HTTP status is not looked at; the reply's own fields decide, first an error, then the
  // access token and the profile. Up to here the stored profile and tokens are untouched, so a
  // failure keeps the earlier sign-in.
  if (auto error = answer_text(reply, "error")) co_return Err(answer_text(reply, "error_description").value_or(*error));
  auto access = answer_text(reply, "access_token");
  if (!access) co_return Err(std::string("The sign-in service sent no access token."));
  auto id_token = answer_text(reply, "id_token");
  std::optional<Profile> profile;
  if (id_token && id_token_is_ours(state.config, *id_token)) profile = profile_from_id_token(*id_token);
  if (!profile) co_return Err(std::string("The sign-in service sent no profile."));

  // Without a new refresh token in the store any older one goes: it may
  // belong to the account signed in before and must not mint tokens under
  // this profile.
  bool stored_refresh = false;
  if (auto refresh = answer_text(reply, "refresh_token")) stored_refresh = store_refresh_token(state, *refresh);
  if (!stored_refresh) delete_refresh_token(state);

  Clock::time_point expires = token_expiry(Clock::now(), reply);
  // One locked step, so no reader sees the new token with the old profile. A session_only sign-in
  // lasts as long as its access token: with no refresh token stored, access_token cannot renew it.
  state.session.with([&](AccountStore::Session& s) {
    s.token = CachedToken{std::move(*access), expires};
    s.session_only = !stored_refresh;
    s.stored = Stored{profile};
    s.error.reset();
    save(state, s.stored);
  });
  // Needs the session just written, as it takes the profile and the token from there.
  co_await sync_with_backend(state);
  co_return std::move(*profile);
}

std::string sign_out(AccountStore& state, std::string_view return_to) {
  delete_refresh_token(state);
  state.session.with([](AccountStore::Session& s) {
    s.token.reset();
    s.pending.clear();
    s.stored = Stored{};
    s.error.reset();
    s.session_only = false;
    s.plan.reset();
  });
  // A missing file is no error and a failed removal is not reported; memory is already cleared,
  // and the logout address is returned all the same.
  std::error_code ignored;
  std::filesystem::remove(state.path, ignored);
  std::filesystem::remove(state.plan_file.path(), ignored);
  return "https://" + state.config.domain + "/v2/logout?" +
         net::form_encode({{"client_id", state.config.client_id}, {"returnTo", return_to}});
}

}  // namespace tessivar::account
