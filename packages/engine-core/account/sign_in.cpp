#include "account/sign_in.hpp"

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "net/form.hpp"
#include "uuid.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace tessivar::account {
namespace {

constexpr std::string_view kScope = "openid profile email offline_access";

// Random version-4 UUIDs in simple form, concatenated: only unreserved
// characters, as PKCE wants, with the bits from the OS random source.
std::string random_hex(int uuids) {
  std::string out;
  for (int i = 0; i < uuids; ++i) out += uuid::v4();
  return out;
}

void drop_stale(std::map<std::string, PendingSignIn>& pending, Clock::time_point now) {
  std::erase_if(pending, [&](const auto& entry) { return !is_live(entry.second, now); });
}

void drop_oldest_beyond(std::map<std::string, PendingSignIn>& pending, std::size_t limit) {
  while (pending.size() > limit) {
    auto oldest = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
      return a.second.started < b.second.started;
    });
    pending.erase(oldest);
  }
}

}  // namespace

std::string code_challenge(std::string_view verifier) {
  crypto::Digest digest = crypto::sha256(verifier);
  return crypto::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string begin_sign_in(AccountState& state, std::string_view redirect_uri, bool step_up) {
  std::string state_text = random_hex(2);  // 64 hex digits
  std::string verifier = random_hex(4);    // 128: the longest verifier PKCE allows
  std::string challenge = code_challenge(verifier);
  {
    std::lock_guard lock(state.mutex);
    auto& pending = state.inner.pending;
    Clock::time_point now = Clock::now();
    drop_stale(pending, now);
    pending[state_text] = PendingSignIn{std::move(verifier), now};
    drop_oldest_beyond(pending, kMaxPendingSignIns);
    state.inner.error.reset();
  }
  net::FormPairs pairs{
      {"response_type", "code"},
      {"client_id", state.config.client_id},
      {"redirect_uri", redirect_uri},
      {"scope", kScope},
      {"audience", state.config.audience},
      {"state", state_text},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
  };
  if (step_up) pairs.emplace_back("mfa_action", "stepup");
  return "https://" + state.config.domain + "/authorize?" + net::form_encode(pairs);
}

bool is_pending(AccountState& state, std::string_view state_text) {
  std::lock_guard lock(state.mutex);
  auto it = state.inner.pending.find(std::string(state_text));
  return it != state.inner.pending.end() && is_live(it->second, Clock::now());
}

void finish_sign_in(AccountState& state, std::optional<std::string> error) {
  std::lock_guard lock(state.mutex);
  state.inner.pending.clear();
  state.inner.error = std::move(error);
}

std::string sign_out(AccountState& state, std::string_view return_to) {
  delete_refresh_token(state);
  {
    std::lock_guard lock(state.mutex);
    state.inner.token.reset();
    state.inner.pending.clear();
    state.inner.stored = Stored{};
    state.inner.error.reset();
    state.inner.session_only = false;
  }
  std::error_code ignored;
  std::filesystem::remove(state.path, ignored);
  return "https://" + state.config.domain + "/v2/logout?" +
         net::form_encode({{"client_id", state.config.client_id}, {"returnTo", return_to}});
}

}  // namespace tessivar::account
