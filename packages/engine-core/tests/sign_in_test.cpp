/*
 * Checks a browser sign-in from the address it opens to the sign-out, by reading the returned
 * addresses and the session state. begin_sign_in stores a pending entry under a random state text
 * and puts that text, with a challenge made from the entry's verifier, into the address;
 * is_pending then looks the text up. finish_sign_in and sign_out both empty the pending entries,
 * and view shows the outcome. The tests reach into the shared session through with() to plant or
 * age entries and through copy() to read them. Form encoding and the challenge are checked first
 * on their own, since the addresses are built from such values.
 */
#include "account/sign_in.hpp"

#include "net/form.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::account {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The query of an address split into its pairs, still encoded.
Pairs query_pairs(const std::string& url) {
  Pairs out;
  std::string query = url.substr(url.find('?') + 1);
  std::size_t at = 0;
  // The bound includes the end, so a trailing "&" shows up as one more, empty pair and upsets the
  // counts in the tests. "a=1&b=" gives {a, 1} and {b, ""}.
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    std::size_t eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

// A space becomes "+", so a real plus must become %2B to stay distinct. Letters, digits and "-._*"
// pass as they are; "~" is escaped, unlike in plain percent-encoding of addresses.
TEST(FormEncode, EncodesLikeABrowserForm) {
  EXPECT_EQ(net::form_encode({{"a b", "c d"}, {"x", "A-z0._*~/:?&=+%"}, {"e", ""}}),
            "a+b=c+d&x=A-z0._*%7E%2F%3A%3F%26%3D%2B%25&e=");
  // One character of two UTF-8 bytes is escaped byte by byte, in upper-case hex.
  EXPECT_EQ(net::form_encode({{"u", "\xc3\xa9"}}), "u=%C3%A9");
  EXPECT_EQ(net::form_encode({}), "");
}

TEST(CodeChallenge, IsTheRfc7636Example) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Members are built in this order: home_ is in place before load() runs, and state_ takes both
// store_ and the executor of io_. No test runs io_, so work queued on it would not execute.
class SignInTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  testing::TempHome home_;
  std::shared_ptr<testing::FakeCredentialStore> store_ = std::make_shared<testing::FakeCredentialStore>();
  std::shared_ptr<AccountStore> state_ = load(
      AuthConfig{"id.example", "client-1", "https://api.example", "https://backend.example", "https://portal.example"},
      store_, io_.get_executor());
  const std::string redirect_ = "http://127.0.0.1:48486/engine/v1/auth/callback";
};

TEST_F(SignInTest, AuthorizeAddressCarriesStateAndChallengeOfTheStoredVerifier) {
  // Planted so that the check near the end can show that a new sign-in clears an old error.
  state_->session.with([&](AccountStore::Session& s) { s.error = "earlier failure"; });
  std::string url = begin_sign_in(*state_, redirect_, false);
  ASSERT_TRUE(url.starts_with("https://id.example/authorize?")) << url;
  Pairs pairs = query_pairs(url);
  ASSERT_EQ(pairs.size(), 8u) << url;
  // The order is fixed here because the other tests pick the state by its index, 5.
  const std::vector<std::string> keys{"response_type", "client_id", "redirect_uri",   "scope",
                                      "audience",      "state",     "code_challenge", "code_challenge_method"};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(pairs[i].first, keys[i]);
  EXPECT_EQ(pairs[0].second, "code");
  EXPECT_EQ(pairs[1].second, "client-1");
  EXPECT_EQ(pairs[2].second, "http%3A%2F%2F127.0.0.1%3A48486%2Fengine%2Fv1%2Fauth%2Fcallback");
  EXPECT_EQ(pairs[3].second, "openid+profile+email+offline_access");
  EXPECT_EQ(pairs[4].second, "https%3A%2F%2Fapi.example");
  EXPECT_EQ(pairs[7].second, "S256");

  // Hex digits need no escaping, so the still encoded text from the address can serve directly as
  // the key of the pending entry.
  const std::string& state_text = pairs[5].second;
  EXPECT_TRUE(std::regex_match(state_text, std::regex("[0-9a-f]{64}"))) << state_text;
  ASSERT_EQ(state_->session.copy().pending.size(), 1u);
  const PendingSignIn pending = state_->session.copy().pending.at(state_text);
  EXPECT_TRUE(std::regex_match(pending.verifier, std::regex("[0-9a-f]{128}")));
  // A SHA-256 digest has 32 bytes, which make 43 characters in base64url without padding.
  EXPECT_EQ(pairs[6].second.size(), 43u);
  EXPECT_EQ(pairs[6].second, code_challenge(pending.verifier));
  EXPECT_TRUE(is_pending(*state_, state_text));
  // One character short is already unknown: the whole text has to match.
  EXPECT_FALSE(is_pending(*state_, state_text.substr(1)));
  EXPECT_FALSE(state_->session.copy().error.has_value());
  EXPECT_EQ(view(*state_)["signingIn"], true);
}

// The extra pair goes after the usual eight, so their indexes stay the same.
TEST_F(SignInTest, StepUpComesLast) {
  Pairs pairs = query_pairs(begin_sign_in(*state_, redirect_, true));
  ASSERT_EQ(pairs.size(), 9u);
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"mfa_action", "stepup"}));
}

TEST_F(SignInTest, EarlierSignInsStayCompletableAndStaleOnesArePurged) {
  std::string first = query_pairs(begin_sign_in(*state_, redirect_, false))[5].second;
  // Put in by hand with a start 600 seconds ago, which is already too old. is_pending refuses it,
  // and after the next begin_sign_in it is gone from the map, while the fresh first entry stays.
  state_->session.with([](AccountStore::Session& s) {
    s.pending["stale"] = PendingSignIn{"v", Clock::now() - std::chrono::seconds(600)};
  });
  EXPECT_FALSE(is_pending(*state_, "stale"));
  std::string second = query_pairs(begin_sign_in(*state_, redirect_, false))[5].second;
  EXPECT_NE(first, second);
  EXPECT_TRUE(is_pending(*state_, first));
  EXPECT_TRUE(is_pending(*state_, second));
  EXPECT_EQ(state_->session.copy().pending.count("stale"), 0u);
}

TEST_F(SignInTest, PendingSignInsAreCappedOldestFirst) {
  std::vector<std::string> states;
  // Three more than the cap, so exactly the first three must give way.
  for (std::size_t i = 0; i < kMaxPendingSignIns + 3; ++i) {
    states.push_back(query_pairs(begin_sign_in(*state_, redirect_, false))[5].second);
    // Distinct start times, so "oldest" is well defined.
    state_->session.with([&](AccountStore::Session& s) {
      // The first entry is moved back 100 seconds, the second 99, and so on, so a lower index is
      // older. Each shift is well below the 600 seconds that count as stale above, so the cap and
      // not the age removes them. at() also demands that the entry just begun was not the one
      // dropped.
      s.pending.at(states.back()).started -= std::chrono::seconds(100 - static_cast<int>(i));
    });
  }
  EXPECT_EQ(state_->session.copy().pending.size(), kMaxPendingSignIns);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(is_pending(*state_, states[i])) << i;
  for (std::size_t i = 3; i < states.size(); ++i) EXPECT_TRUE(is_pending(*state_, states[i])) << i;
}

// Two are begun because finish_sign_in is given no state text: it ends them all, not one chosen
// entry.
TEST_F(SignInTest, FinishEndsEveryPendingSignIn) {
  begin_sign_in(*state_, redirect_, false);
  begin_sign_in(*state_, redirect_, false);
  finish_sign_in(*state_, "Access denied.");
  EXPECT_TRUE(state_->session.copy().pending.empty());
  auto v = view(*state_);
  EXPECT_EQ(v["error"], "Access denied.");
  EXPECT_EQ(v["signingIn"], false);
}

TEST_F(SignInTest, SignOutForgetsEverythingAndAnswersTheLogoutAddress) {
  // The account file, the stored refresh token and each session field are filled first, so that
  // the checks below show something really removed and not something that was empty from the
  // start.
  std::filesystem::create_directories(state_->path.parent_path());
  testing::put(state_->path, R"({"profile":{"sub":"auth0|1"}})");
  store_->put(kCredentialService, kRefreshTokenUser, "rt");
  state_->session.with([](AccountStore::Session& s) {
    s.stored.profile = Profile{"auth0|1", {}, {}, {}};
    s.token = CachedToken{"at", Clock::now() + std::chrono::hours(1)};
    s.error = "x";
    s.session_only = true;
  });
  begin_sign_in(*state_, redirect_, false);

  std::string logout = sign_out(*state_, "http://127.0.0.1:48486/engine/v1/auth/signed-out");
  // The return address is form-encoded like the redirect in the authorize address, so its own ":"
  // and "/" cannot be read as part of the outer address.
  EXPECT_EQ(logout,
            "https://id.example/v2/logout?client_id=client-1&returnTo="
            "http%3A%2F%2F127.0.0.1%3A48486%2Fengine%2Fv1%2Fauth%2Fsigned-out");
  EXPECT_FALSE(std::filesystem::exists(state_->path));
  EXPECT_EQ(store_->peek(kCredentialService, kRefreshTokenUser), std::nullopt);
  EXPECT_FALSE(state_->session.copy().token.has_value());
  EXPECT_TRUE(state_->session.copy().pending.empty());
  auto v = view(*state_);
  EXPECT_EQ(v["session"], "signed_out");
  EXPECT_EQ(v["error"], nullptr);
  EXPECT_EQ(v["sessionOnly"], false);

  // Signed out already, with a store that fails: still an address.
  store_->fail_open = true;
  EXPECT_TRUE(sign_out(*state_, "r").starts_with("https://id.example/v2/logout?"));
}

}  // namespace
}  // namespace tessivar::account
