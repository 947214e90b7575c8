/*
 * Checks how an access token is obtained, kept and refused, against a local double of the sign-in
 * service. The fixture starts from a state with a profile but no token; seed_refresh_token then
 * gets a refresh token from the double and puts it in the fake credential store. From there
 * access_token trades it for an access token and answers later calls from memory. Coroutines run
 * to their end on the fixture's io_context through run_coro.
 */
#include "account/token.hpp"

#include "doubles/identity_double.hpp"
#include "support/fake_credential_store.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <utility>

namespace tessivar::account {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(TokenExpiry, CountsOnlyWholeNonNegativeLifetimes) {
  // A fixed time makes the differences below exact.
  const Clock::time_point now{std::chrono::hours(1000)};
  struct Case {
    const char* answer;
    Clock::duration life;
  };
  // The token counts as due 30 seconds early, and not before now: 3600 gives 3570, 600 gives 570,
  // and 20 gives 0. An answer without a whole, non-negative number is taken as 3600, so 600.0
  // gives 3570 and not 570.
  const Case cases[] = {
      {R"({"expires_in":3600})", 3570s},
      {R"({"expires_in":600})", 570s},
      {R"({"expires_in":30})", 0s},
      {R"({"expires_in":20})", 0s},
      {R"({"expires_in":0})", 0s},
      {R"({})", 3570s},
      {R"({"expires_in":"3600"})", 3570s},
      {R"({"expires_in":60.5})", 3570s},
      {R"({"expires_in":-5})", 3570s},
      {R"({"expires_in":600.0})", 3570s},
      {R"([1])", 3570s},
  };
  for (const auto& c : cases) EXPECT_EQ(token_expiry(now, json::parse(c.answer).value()) - now, c.life) << c.answer;
  // A lifetime beyond any clock is capped instead of overflowing.
  auto huge = token_expiry(now, json::parse(R"({"expires_in":18446744073709551615})").value());
  // That many seconds do not fit the clock's range. The test asks only for a time more than a year
  // ahead, not for the exact cap.
  EXPECT_GT(huge, now + std::chrono::hours(24 * 365));
}

class AccessTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity_.ok());
    // Built here and not as a member initializer, because the double must be known to run before
    // its domain is used.
    state_ = load(AuthConfig{identity_.domain(), "client-1", "https://api.test", "http://127.0.0.1:9", ""}, store_,
                  io_.get_executor());
    state_->session.with([&](AccountStore::Session& s) { s.stored.profile = Profile{"auth0|1", {}, {}, {}}; });
  }
  // A refresh token the double accepts: one it handed out.
  void seed_refresh_token() {
    // An hour keeps the token from the next refresh fresh for the rest of the test.
    identity_.set_expires_in(3600);
    // This raw request caches nothing in the state, so the next access_token still has to refresh.
    auto answer = testing::run_coro(io_, post_token_request(*state_, R"({"grant_type":"authorization_code"})"));
    ASSERT_TRUE(answer && *answer);
    store_->put(kCredentialService, kRefreshTokenUser, identity_.refresh_tokens().back());
  }

  boost::asio::io_context io_;
  testing::TempHome home_;
  doubles::IdentityDouble identity_{"client-1"};
  // Declared after identity_, whose certificate file it names; the variable must be set before the
  // first request to the double.
  testing::ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::shared_ptr<testing::FakeCredentialStore> store_ = std::make_shared<testing::FakeCredentialStore>();
  std::shared_ptr<AccountStore> state_;
};

TEST_F(AccessTokenTest, ConcurrentCallersShareOneRefresh) {
  seed_refresh_token();
  std::size_t before = identity_.grants("refresh_token");
  auto both =
      testing::run_coro(io_, [](AccountStore& s) -> boost::asio::awaitable<std::pair<std::string, std::string>> {
        // The && runs both calls at once and waits for both. Each failure comes back as a value,
        // so one cannot cancel the other and both texts can be compared.
        auto [a, b] = co_await (access_token(s) && access_token(s));
        co_return std::pair{a ? *a : "failed: " + a.error().message, b ? *b : "failed: " + b.error().message};
      }(*state_));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first, both->second);
  EXPECT_TRUE(both->first.starts_with("at-")) << both->first;
  // Counted against `before`: two callers, one grant.
  EXPECT_EQ(identity_.grants("refresh_token"), before + 1);

  // Fresh now: answered from memory, without the store or the network.
  int gets = store_->gets;
  auto again = testing::run_coro(io_, access_token(*state_));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, both->first);
  EXPECT_EQ(store_->gets.load(), gets);
  EXPECT_EQ(identity_.grants("refresh_token"), before + 1);
}

TEST_F(AccessTokenTest, SignedOutWithoutAProfileOrAStoredToken) {
  auto none = testing::run_coro(io_, access_token(*state_));
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().kind, FailureKind::refused);

  seed_refresh_token();
  store_->fail_read = true;  // a failing store counts as no token
  auto unreadable = testing::run_coro(io_, access_token(*state_));
  ASSERT_TRUE(unreadable && !*unreadable);
  EXPECT_EQ(unreadable->error().kind, FailureKind::refused);
  store_->fail_read = false;

  // The refresh token can be read again here, so the refusal comes from the missing profile alone.
  state_->session.with([&](AccountStore::Session& s) { s.stored.profile.reset(); });
  auto no_profile = testing::run_coro(io_, access_token(*state_));
  ASSERT_TRUE(no_profile && !*no_profile);
  EXPECT_EQ(no_profile->error().kind, FailureKind::refused);
}

TEST_F(AccessTokenTest, UnreachableServiceIsAFailureWithThePrefix) {
  seed_refresh_token();
  // The new state points at a local port where no service is expected, but shares the credential
  // store. The profile lived in the old state and has to be set again.
  state_ = load(AuthConfig{"127.0.0.1:9", "client-1", "", "", ""}, store_, io_.get_executor());
  state_->session.with([&](AccountStore::Session& s) { s.stored.profile = Profile{"auth0|1", {}, {}, {}}; });
  auto r = testing::run_coro(io_, access_token(*state_));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind, FailureKind::unavailable);
  EXPECT_TRUE(r->error().message.starts_with("Could not reach the sign-in service: ")) << r->error().message;
  // The message is meant for the user and must not carry the refresh token. The token also stays
  // stored, since an unreachable service says nothing about whether it is still valid.
  EXPECT_EQ(r->error().message.find("rt-"), std::string::npos);
  EXPECT_TRUE(store_->peek(kCredentialService, kRefreshTokenUser).has_value());
}

}  // namespace
}  // namespace tessivar::account
