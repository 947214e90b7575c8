/*
 * Drives the engine's account endpoints over HTTP and checks sign-in, token refresh, plan reading
 * and sign-out from the outside. Most tests share a fixture that starts one engine against two
 * local doubles, one for the identity service and one for the backend, so a test can steer their
 * answers and then count the requests they received. A sign-in takes two steps: a POST returns an
 * authorize address, and the state found in it is carried into the callback. Results are compared
 * in several places at once: the reply, the account view, the published events, the credential
 * store and the files under the engine's home. Event subscriptions show only what is published
 * after they are made, and reading them uses the events up, so the order of subscribing, calling
 * and reading matters.
 */
#include "account_api/account_api.hpp"
#include "account/sign_in.hpp"
#include "account_api/auth_pages.hpp"
#include "base/clock.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "runtime/events.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace tessivar::testing {
namespace {

constexpr const char* kClientId = "test-client";

// Returns the first capture group of the first match, so the pattern needs one group. No match
// gives an empty string, which then fails the caller's next check instead of stopping here.
std::string match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return {};
  return m[1].str();
}

// The "account" events published so far on the subscription.
std::vector<nlohmann::json> account_events(runtime::EventSubscription& sub) {
  std::vector<nlohmann::json> out;
  // Reads until nothing is waiting, and drops events of other kinds on the way. A second call on
  // the same subscription therefore returns only what was published since the first, and the later
  // counts rely on this.
  while (auto next = sub.try_read()) {
    if (auto* e = std::get_if<runtime::EngineEvent>(&*next); e && e->kind == "account") out.push_back(e->data);
  }
  return out;
}

TEST(AccountView, SignedOutWithTrimmedVariablesByteExact) {
  ScopedEnv backend("TESSIVAR_BACKEND_URL", "  https://backend.example/ ");
  ScopedEnv portal("TESSIVAR_PORTAL_URL", "\thttps://portal.example//");
  TestEngineOptions options;
  // The variables are read at this call, so both ScopedEnv objects must already exist. The backend
  // value loses its outer spaces and one slash, the portal value a leading tab and two slashes.
  options.auth = account::auth_config_from_env();
  TestEngine engine(options);
  auto secret = engine.add_client("hub");
  auto r = engine.get("/engine/v1/account", secret);
  EXPECT_EQ(r.status, 200);
  // Comparing the raw text also fixes the alphabetical key order, the missing whitespace, and that
  // unset values appear as null instead of being left out.
  EXPECT_EQ(r.body, R"({"backendUrl":"https://backend.example","entitlements":null,"entitlementsAt":null,)"
                    R"("error":null,"linkRequired":null,"portalUrl":"https://portal.example",)"
                    R"("session":"signed_out","sessionOnly":false,"signedIn":false,"signingIn":false,"user":null})");
}

TEST(AuthPages, EscapeForElementContentOnly) {
  // Existing entities are escaped again, so &amp; becomes &amp;amp; and the browser shows the text
  // as it was given. Quotes stay as they are, which is why the result fits between tags but not
  // inside an attribute value.
  EXPECT_EQ(account_api::escape_html(R"(<b>A&amp;B</b> "q" 'x')"), R"(&lt;b&gt;A&amp;amp;B&lt;/b&gt; "q" 'x')");
  std::string page = account_api::auth_result_page("T<i>", "x&y", false);
  EXPECT_NE(page.find("<h1>T&lt;i&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>x&amp;y</p>"), std::string::npos);
  // The last argument picks the accent colour: false gives #ff6b81 and true gives #3ee6a8. The
  // sign-in test looks for the second one to tell a success page from a stopped one.
  EXPECT_NE(page.find("#ff6b81"), std::string::npos);
  EXPECT_NE(account_api::auth_result_page("a", "b", true).find("#3ee6a8"), std::string::npos);
}

TEST(AuthPages, GreetingTakesTheFirstWord) {
  using records::Profile;
  struct Case {
    Profile profile;
    const char* title;
  };
  // A name that is present wins over the email even when it is empty, so the second case greets
  // nobody, while a missing name falls back to the email. Leading spaces are skipped, and the em
  // space (bytes e2 80 83) ends a word too. A name of three spaces has no word and is used whole,
  // giving four spaces after the comma.
  const Case cases[] = {
      {Profile{"s", "Ada Lovelace", "ada@x", {}}, "You're in, Ada."},
      {Profile{"s", "", "ada@x", {}}, "You're in."},
      {Profile{"s", {}, "ada@example.com", {}}, "You're in, ada@example.com."},
      {Profile{"s", {}, {}, {}}, "You're in."},
      {Profile{"s", "  Grace\xe2\x80\x83Hopper", {}, {}}, "You're in, Grace."},
      {Profile{"s", "   ", {}, {}}, "You're in,    ."},
  };
  for (const auto& c : cases) EXPECT_EQ(account_api::greeting(c.profile), c.title);
}

class AccountApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test gets to use the
    // engine pointer while it is still null.
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kClientId);
    // The engine is built here and not as a plain member because its options need the doubles'
    // addresses and the check above has to come first.
    engine_ = std::make_unique<TestEngine>(options);
    secret_ = engine_->add_client("hub");
  }

  // The Content-Type header is sent only when json is true. The default call thus has neither a
  // body nor a type, which the sign-in, refresh and sign-out endpoints accept.
  HttpReply post(const std::string& target, std::string body = {}, bool json = false) {
    RequestSpec spec{"POST", target, secret_, {}, std::move(body), {}};
    if (json) spec.headers.emplace_back("Content-Type", "application/json");
    return engine_->call(spec);
  }
  HttpReply get(const std::string& target) { return engine_->get(target, secret_); }
  HttpReply open_get(const std::string& target) { return engine_->get(target); }  // as a browser: no secret
  // Asks the engine anew on each call, so a test can compare the current state with an event or
  // with a view it saved earlier.
  nlohmann::json view() { return json::parse(get("/engine/v1/account").body).value(); }

  // Starts a sign-in and follows its state into the callback, as the
  // browser would after the identity service's redirect.
  HttpReply sign_in(const std::string& code = "code-1") {
    auto started = post("/engine/v1/account/sign-in");
    // The state is 64 lowercase hex digits. If the sign-in did not start, match returns an empty
    // string and the callback is called with an empty state, so the failure shows up in the page
    // the test checks.
    std::string state = match(started.body, "state=([0-9a-f]{64})");
    // The code goes into the query as it is, without percent-encoding, so callers must pass only
    // characters that are valid there.
    return open_get("/engine/v1/auth/callback?code=" + code + "&state=" + state);
  }
  // Looks into the engine's credential store directly, because the HTTP replies do not show the
  // refresh token. An empty optional means none is stored.
  std::optional<std::string> stored_refresh() {
    return engine_->credentials().peek(account::kCredentialService, account::kRefreshTokenUser);
  }
  std::filesystem::path account_file() { return engine_->home() / ".tessivar" / "engine" / "account.json"; }

  // The order of these members matters. The CA variable takes its path from the identity double,
  // so the double must be constructed first, and destruction in reverse order ends the engine
  // before the variable and the doubles it talks to.
  doubles::IdentityDouble identity_{kClientId};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string secret_;
};

TEST_F(AccountApiTest, TokenWhileSignedOutIs401AndPublishesTheView) {
  // Subscribes before the call, since events published earlier would not be seen.
  auto sub = runtime::subscribe(engine_->state().events);
  auto r = get("/engine/v1/account/token");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":{"code":"signed_out","message":"Sign in to Tessivar first."}})");
  auto published = account_events(sub);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], view());
  // With nobody signed in there is no refresh token to send, so the 401 is decided without asking
  // the identity service.
  EXPECT_EQ(identity_.received().size(), 0u);

  auto refreshed = post("/engine/v1/account/refresh");
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(json::parse(refreshed.body).value(), view());
  // The earlier read already took the first event, so this one belongs to the refresh alone.
  // Signed out, a refresh still succeeds and publishes the unchanged view.
  EXPECT_EQ(account_events(sub).size(), 1u);
}

TEST_F(AccountApiTest, SignInAnswersTheAuthorizeAddressAndRefusesABadBody) {
  auto sub = runtime::subscribe(engine_->state().events);
  auto plain = post("/engine/v1/account/sign-in");
  ASSERT_EQ(plain.status, 200) << plain.body;
  std::string url = json::parse(plain.body).value()["url"];
  EXPECT_TRUE(url.starts_with("https://" + identity_.domain() + "/authorize?response_type=code&client_id=test-client"))
      << url;
  // The redirect address carries the port this engine really listens on and is percent-encoded,
  // while the spaces between the scopes become plus signs.
  EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(engine_->port()) +
                     "%2Fengine%2Fv1%2Fauth%2Fcallback&scope=openid+profile+email+offline_access&"),
            std::string::npos);
  // An S256 challenge is a SHA-256 digest in unpadded base64url: 32 bytes are 256 bits, and at 6
  // bits a character that takes 43 characters.
  EXPECT_EQ(match(url, "code_challenge=([A-Za-z0-9_-]+)&").size(), 43u);
  // Checking the end of the address also proves that a plain sign-in carries no mfa_action, which
  // the step-up request below appends after this parameter.
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256")) << url;
  auto published = account_events(sub);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["signingIn"], true);

  auto step_up = post("/engine/v1/account/sign-in", R"({"stepUp":true})", true);
  ASSERT_EQ(step_up.status, 200);
  EXPECT_TRUE(json::parse(step_up.body)
                  .value()["url"]
                  .get<std::string>()
                  .ends_with("&code_challenge_method=S256&mfa_action=stepup"));

  // The status tells the kinds of bad body apart: well-formed text with a wrong type or a repeated
  // key is 422, text cut off in the middle is 400, and a body that is not declared as JSON is 415.
  EXPECT_EQ(post("/engine/v1/account/sign-in", R"({"stepUp":"yes"})", true).status, 422);
  EXPECT_EQ(post("/engine/v1/account/sign-in", R"({"stepUp":true,"stepUp":false})", true).status, 422);
  EXPECT_EQ(post("/engine/v1/account/sign-in", R"({"stepUp":)", true).status, 400);
  // Built by hand because post can send only a JSON type or none.
  RequestSpec text{"POST", "/engine/v1/account/sign-in", secret_, {{"Content-Type", "text/plain"}}, "x", {}};
  EXPECT_EQ(engine_->call(text).status, 415);
}

TEST_F(AccountApiTest, CallbackPagesForBrokenAnswers) {
  auto started = post("/engine/v1/account/sign-in");
  std::string state = match(started.body, "state=([0-9a-f]{64})");
  // Made after the sign-in has started, so that its own event is not counted and the list can be
  // expected to stay empty through the loop.
  auto sub = runtime::subscribe(engine_->state().events);
  struct Case {
    std::string query;
    std::string text;
  };
  // Both code and state are required, and a well-formed state that matches no pending sign-in
  // counts as expired. For an error, the description is shown when the parameter is present, even
  // if empty, and otherwise the error code is. The last two cases carry no live state, so they
  // only produce a page.
  const Case cases[] = {
      {"state=" + state, "The sign-in answer was incomplete. Start again from Tessivar Hub."},
      {"code=c", "The sign-in answer was incomplete. Start again from Tessivar Hub."},
      {"code=c&state=" + std::string(64, 'a'), "This sign-in link has expired. Start again from Tessivar Hub."},
      {"error=access_denied&state=unknown", "access_denied"},
      {"error=access_denied&error_description=", ""},
  };
  for (const auto& c : cases) {
    auto r = open_get("/engine/v1/auth/callback?" + c.query);
    // A stopped sign-in is still a page for a person to read, so the status is 200 and only the
    // text tells the outcome.
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<h1>Sign-in stopped</h1>\n<p>" + c.text + "</p>"), std::string::npos) << c.query;
  }
  EXPECT_TRUE(account_events(sub).empty());
  EXPECT_EQ(view()["signingIn"], true);  // nothing above touched the pending sign-in

  // An error for the live state ends it; its description is shown escaped.
  auto denied =
      open_get("/engine/v1/auth/callback?error=access_denied&error_description=%3Cb%3EA%26B%3C%2Fb%3E&state=" + state);
  EXPECT_NE(denied.body.find("<p>&lt;b&gt;A&amp;B&lt;/b&gt;</p>"), std::string::npos) << denied.body;
  EXPECT_EQ(denied.body.find("<b>A"), std::string::npos);
  auto published = account_events(sub);
  ASSERT_EQ(published.size(), 1u);
  // The view and the event keep the description unescaped, since they are JSON data. Escaping
  // happens only where the page is built.
  EXPECT_EQ(published[0]["error"], "<b>A&B</b>");
  EXPECT_EQ(published[0]["signingIn"], false);

  // A repeated parameter is refused as a bad request before any page is made, although the state
  // in it is no longer live either.
  EXPECT_EQ(open_get("/engine/v1/auth/callback?code=a&code=b&state=" + state).status, 400);
  auto signed_out = open_get("/engine/v1/auth/signed-out");
  EXPECT_EQ(signed_out.status, 200);
  EXPECT_NE(signed_out.body.find("<h1>Signed out.</h1>\n<p>You can close this tab.</p>"), std::string::npos);
  // None of these callbacks reached the code exchange, so the identity service was not asked once.
  EXPECT_EQ(identity_.received().size(), 0u);
}

TEST_F(AccountApiTest, FullSignInThenTokenRefreshAndSignOut) {
  auto sub = runtime::subscribe(engine_->state().events);
  identity_.set_expires_in(20);  // cached already due: every token call refreshes
  auto page = sign_in();
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>You're in, Ada.</h1>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("#3ee6a8"), std::string::npos);

  // The exchange sent the verifier of the challenge and our callback address.
  ASSERT_EQ(identity_.grants("authorization_code"), 1u);
  // The first request the double received is the exchange; the refreshes come after it. That order
  // lets index 0 here and back() further down pick the right bodies.
  auto exchange = json::parse(identity_.received()[0].body).value();
  EXPECT_EQ(exchange["client_id"], kClientId);
  EXPECT_EQ(exchange["code"], "code-1");
  EXPECT_EQ(exchange["redirect_uri"],
            "http://127.0.0.1:" + std::to_string(engine_->port()) + "/engine/v1/auth/callback");
  EXPECT_EQ(exchange["code_verifier"].get<std::string>().size(), 128u);
  EXPECT_EQ(stored_refresh(), "rt-3");  // the sync and the plan's read each refreshed the due token

  // The backend heard about the user with a fresh bearer token, and was
  // asked for the plan with the next one.
  auto synced = backend_.received("/auth/sync");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].header("authorization"), "Bearer at-2");
  // The whole body is compared, so a missing picture has to be sent as null and not left out.
  EXPECT_EQ(synced[0].body, R"({"sub":"auth0|user-1","email":"ada@example.com","name":"Ada Lovelace","picture":null})");
  auto plan = backend_.received("/account");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].method, "GET");
  EXPECT_EQ(plan[0].header("authorization"), "Bearer at-3");
  // One sync and one plan read make up all the backend traffic of a sign-in. A third request here
  // would mean that something is fetched twice.
  EXPECT_EQ(backend_.received().size(), 2u);

  auto v = view();
  EXPECT_EQ(v["signedIn"], true);
  EXPECT_EQ(v["session"], "active");
  EXPECT_EQ(v["sessionOnly"], false);
  EXPECT_EQ(v["user"]["name"], "Ada Lovelace");
  EXPECT_FALSE(account_events(sub).empty());

  auto token = get("/engine/v1/account/token");
  ASSERT_EQ(token.status, 200) << token.body;
  EXPECT_EQ(token.body, R"({"accessToken":"at-4","backendUrl":")" + backend_.url() + "\"}");
  EXPECT_EQ(identity_.grants("refresh_token"), 3u);  // the sync's, the plan's, then this one
  auto refresh = json::parse(identity_.received().back().body).value();
  EXPECT_EQ(json::write_compact(refresh),
            R"({"client_id":"test-client","grant_type":"refresh_token","refresh_token":"rt-3"})");
  // Each refresh returns a new refresh token that replaces the stored one. The request above sent
  // rt-3 and the store now holds rt-4; keeping the old one would make the next refresh send a
  // token already used.
  EXPECT_EQ(stored_refresh(), "rt-4");  // rotated

  // A longer lifetime is cached: no further request.
  identity_.set_expires_in(600);
  // The first call still refreshes, because at-4 was issued with 20 seconds and is due. Its answer
  // at-5 lasts 600 seconds, so the second call is served from memory and the count goes from 3 to
  // 4, not 5.
  EXPECT_EQ(get("/engine/v1/account/token").body.find("at-5") != std::string::npos, true);
  EXPECT_EQ(get("/engine/v1/account/token").body.find("at-5") != std::string::npos, true);
  EXPECT_EQ(identity_.grants("refresh_token"), 4u);

  // The file holds the profile only; no token reaches it or the log.
  std::string file = slurp(account_file());
  EXPECT_NE(file.find("\"sub\": \"auth0|user-1\""), std::string::npos);
  EXPECT_EQ(file.find("rt-"), std::string::npos);
  EXPECT_EQ(file.find("at-"), std::string::npos);
  std::string log = slurp(engine_->home() / ".tessivar" / "engine" / "logs" / "engine.log");
  EXPECT_EQ(log.find("rt-"), std::string::npos);

  auto out = post("/engine/v1/account/sign-out");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(json::parse(out.body).value()["logoutUrl"],
            "https://" + identity_.domain() + "/v2/logout?client_id=test-client&returnTo=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(engine_->port()) + "%2Fengine%2Fv1%2Fauth%2Fsigned-out");
  // Sign-out clears the profile file, the stored refresh token and the cached access token. The
  // 401 below proves the last of these, since at-5 would otherwise still have been valid.
  EXPECT_FALSE(std::filesystem::exists(account_file()));
  EXPECT_EQ(stored_refresh(), std::nullopt);
  EXPECT_EQ(view()["session"], "signed_out");
  EXPECT_EQ(get("/engine/v1/account/token").status, 401);
}

TEST_F(AccountApiTest, InvalidGrantEndsTheSessionButKeepsTheProfile) {
  identity_.set_expires_in(0);
  ASSERT_EQ(sign_in().status, 200);
  // Set only after the sign-in, whose own exchange and refreshes need the service to answer
  // normally. The zero lifetime above makes the next token call refresh and so meet the refusal.
  identity_.set_refusal(doubles::IdentityDouble::Refusal::kInvalidGrant);
  auto sub = runtime::subscribe(engine_->state().events);
  auto r = get("/engine/v1/account/token");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(stored_refresh(), std::nullopt);
  auto v = view();
  // An ended session differs from a sign-out: the user stays known, so signedIn remains true while
  // session says expired and the error tells the person what to do.
  EXPECT_EQ(v["signedIn"], true);
  EXPECT_EQ(v["session"], "expired");
  EXPECT_EQ(v["error"], "Your session ended. Sign in again.");
  EXPECT_EQ(account_events(sub).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(account_file()));

  // No stored token now: the next call answers without a request.
  std::size_t before = identity_.received().size();
  EXPECT_EQ(get("/engine/v1/account/token").status, 401);
  EXPECT_EQ(identity_.received().size(), before);
}

TEST_F(AccountApiTest, RefusedRefreshesAre502WithTheirText) {
  identity_.set_expires_in(0);
  ASSERT_EQ(sign_in().status, 200);
  identity_.set_refusal(doubles::IdentityDouble::Refusal::kForbidden);
  auto forbidden = get("/engine/v1/account/token");
  EXPECT_EQ(forbidden.status, 502);
  EXPECT_EQ(forbidden.body, std::string(R"({"error":{"code":"token_failed","message":")") +
                                doubles::IdentityDouble::kForbiddenText + "\"}}");
  // Only an invalid grant discards the refresh token. A refusal of another kind may pass, so the
  // token stays and a later call can try again.
  EXPECT_TRUE(stored_refresh().has_value());

  identity_.set_refusal(doubles::IdentityDouble::Refusal::kHtml502);
  auto html = get("/engine/v1/account/token");
  EXPECT_EQ(html.status, 502);
  auto message = json::parse(html.body).value()["error"]["message"].get<std::string>();
  // The service answered with HTML instead of JSON, so the message comes from the failed decoding.
  // Only its beginning is compared.
  EXPECT_TRUE(message.starts_with("error decoding response body")) << message;
  EXPECT_TRUE(stored_refresh().has_value());
  // Two failed refreshes in a row do not change the session.
  EXPECT_EQ(view()["session"], "active");
}

TEST_F(AccountApiTest, SecondSignInWithoutARefreshTokenLeavesNoOldTokenBehind) {
  ASSERT_EQ(sign_in().status, 200);
  ASSERT_TRUE(stored_refresh().has_value());

  identity_.set_refresh_tokens(false);
  // This second user has no name, so the greeting falls back to the email and also shows whose
  // profile the page used.
  identity_.set_user(doubles::IdentityUser{"auth0|user-2", {}, "grace@example.com", {}});
  auto page = sign_in("code-2");
  EXPECT_NE(page.body.find("You're in, grace@example.com."), std::string::npos) << page.body;
  // The first user's token must go even though no new one replaces it. If it stayed, a later
  // refresh would fetch tokens for user-1 while the view shows user-2.
  EXPECT_EQ(stored_refresh(), std::nullopt);
  auto v = view();
  EXPECT_EQ(v["user"]["sub"], "auth0|user-2");
  EXPECT_EQ(v["sessionOnly"], true);
  EXPECT_EQ(v["session"], "active");  // the cached access token
}

TEST_F(AccountApiTest, ExchangeFailuresShowOnThePageAndInTheView) {
  struct Case {
    std::function<void()> arrange;
    std::string text;
  };
  const Case cases[] = {
      {[&] { identity_.set_refusal(doubles::IdentityDouble::Refusal::kForbidden); },
       doubles::IdentityDouble::kForbiddenText},
      {[&] { identity_.set_refusal(doubles::IdentityDouble::Refusal::kHtml502); }, "error decoding response body"},
      {[&] { identity_.set_issuer("https://someone-else.example/"); }, "The sign-in service sent no profile."},
  };
  for (const auto& c : cases) {
    // Both settings outlast a round, so they are reset before the next case is arranged. Without
    // this the third case would still meet the HTML refusal and never get as far as the issuer.
    identity_.set_refusal(doubles::IdentityDouble::Refusal::kNone);
    identity_.set_issuer(std::nullopt);
    c.arrange();
    auto page = sign_in();
    EXPECT_NE(page.body.find("<h1>Sign-in stopped</h1>\n<p>" + c.text), std::string::npos) << page.body;
    auto v = view();
    EXPECT_TRUE(v["error"].get<std::string>().starts_with(c.text));
    EXPECT_EQ(v["signedIn"], false);
    EXPECT_EQ(v["signingIn"], false);
  }
  // This covers the foreign issuer as well: there the service did not refuse the exchange, yet
  // nothing from its answer was stored.
  EXPECT_EQ(stored_refresh(), std::nullopt);
}

// The plan record: read at the sign-in and on refresh with the account's
// token, kept with its time in entitlements.json, shown after a restart
// with the backend gone, kept over a failed read, and gone at sign-out.
TEST_F(AccountApiTest, ThePlanRecordIsReadKeptAndForgotten) {
  auto sub = runtime::subscribe(engine_->state().events);
  // Taken before the sign-in as a lower bound, since the exact moment of the plan's read cannot be
  // known.
  const std::uint64_t before = clock::unix_ms();
  ASSERT_EQ(sign_in().status, 200);
  const nlohmann::json record = json::parse(doubles::kAccountRecord).value();
  auto v = view();
  EXPECT_EQ(v["entitlements"], record);
  ASSERT_TRUE(v["entitlementsAt"].is_number_unsigned()) << v;
  EXPECT_GE(v["entitlementsAt"].get<std::uint64_t>(), before);
  EXPECT_TRUE(v["linkRequired"].is_null());
  auto published = account_events(sub);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), v) << "the plan's read is published";
  const auto plan_file = engine_->home() / ".tessivar" / "engine" / "entitlements.json";
  // The mask keeps just the nine permission bits. The plan file must be readable and writable by
  // its owner and closed to everyone else.
  EXPECT_EQ(std::filesystem::status(plan_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto kept = json::parse(slurp(plan_file)).value();
  // The user's id is stored beside the record, so that a later start can tell whether the plan
  // belongs to the signed-in user.
  EXPECT_EQ(kept["sub"], "auth0|user-1");
  EXPECT_EQ(kept["record"], record);
  EXPECT_EQ(slurp(account_file()).find("quodex"), std::string::npos) << "account.json keeps only the profile";

  // A new reading, with the linked-account notice; only texts pass.
  backend_.set_answer("GET", "/account",
                      {.body = R"({"credits":{"balance":7},"linkRequired":{"connections":["google-oauth2",5]}})"});
  auto refreshed = post("/engine/v1/account/refresh");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  v = json::parse(refreshed.body).value();
  EXPECT_EQ(v, view());
  EXPECT_EQ(v["entitlements"]["credits"]["balance"], 7);
  // The number 5 is dropped from the list and the text stays. The inner braces with a single
  // string build a one-element array, not a plain string.
  EXPECT_EQ(v["linkRequired"], (nlohmann::json{{"connections", {"google-oauth2"}}}));
  published = account_events(sub);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], v);

  // Failed reads answer 502 with the cause and keep the record.
  const struct {
    doubles::BackendAnswer answer;
    // The text comes from the body's message, then from its error, and for a body with neither
    // from the HTTP status. A 200 whose JSON is not an object counts as a failure too.
    std::string message;
  } failures[] = {
      {{.status = 503, .body = R"({"message":"Plans are resting."})"}, "Plans are resting."},
      {{.status = 401, .body = R"({"error":"unauthorized"})"}, "unauthorized"},
      {{.status = 500, .body = "oops", .content_type = "text/plain"}, "Tessivar could not read your plan (HTTP 500)."},
      {{.status = 200, .body = "[1]"}, "Tessivar sent no plan for your account."},
  };
  for (const auto& f : failures) {
    backend_.set_answer("GET", "/account", f.answer);
    auto failed = post("/engine/v1/account/refresh");
    EXPECT_EQ(failed.status, 502) << f.message;
    EXPECT_EQ(failed.body, R"({"error":{"code":"refresh_failed","message":")" + f.message + "\"}}");
    // The view is the same down to entitlementsAt, so the time remains that of the last good
    // reading. Even a 401 from the backend leaves the session alone.
    EXPECT_EQ(view(), v) << f.message;
  }
  EXPECT_TRUE(account_events(sub).empty()) << "a failed read publishes nothing";

  // A restart with the backend and the identity service gone shows it.
  const std::string account_bytes = slurp(account_file());
  const std::string plan_bytes = slurp(plan_file);
  auto restarted = [&](std::string plan_text) {
    TestEngineOptions offline;
    // The files are written before the new engine starts, because what it finds at its start is
    // the point here. Each temporary stream closes at the end of its statement, so the bytes are
    // on disk by then.
    offline.before_start = [&](const std::filesystem::path& home) {
      std::filesystem::create_directories(home / ".tessivar" / "engine");
      std::ofstream(home / ".tessivar" / "engine" / "account.json") << account_bytes;
      std::ofstream(home / ".tessivar" / "engine" / "entitlements.json") << plan_text;
    };
    TestEngine again(offline);
    return json::parse(again.get("/engine/v1/account", again.add_client("hub")).body).value();
  };
  auto after_restart = restarted(plan_bytes);
  EXPECT_EQ(after_restart["entitlements"], v["entitlements"]);
  // The time comes from the file and is not renewed by the restart, so the screens can tell how
  // old the plan is.
  EXPECT_EQ(after_restart["entitlementsAt"], v["entitlementsAt"]);
  EXPECT_EQ(after_restart["linkRequired"], v["linkRequired"]);
  // Another user's record, or a broken file, shows no plan.
  kept = json::parse(plan_bytes).value();
  // The record itself stays valid and only its owner changes, so the null below can come from
  // nothing but the comparison with the profile's user.
  kept["sub"] = "auth0|someone-else";
  EXPECT_TRUE(restarted(json::write_compact(kept))["entitlements"].is_null());
  EXPECT_TRUE(restarted("{\"sub\":")["entitlements"].is_null());

  ASSERT_EQ(post("/engine/v1/account/sign-out").status, 200);
  EXPECT_FALSE(std::filesystem::exists(plan_file));
  v = view();
  EXPECT_TRUE(v["entitlements"].is_null());
  EXPECT_TRUE(v["entitlementsAt"].is_null());
  // Signed out there is nothing to read: the view, as before.
  const std::size_t asked = backend_.received("/account").size();
  // Without an account the refresh answers 200 with the view, and the count below shows that the
  // backend was not asked.
  EXPECT_EQ(post("/engine/v1/account/refresh").status, 200);
  EXPECT_EQ(backend_.received("/account").size(), asked);
}

// A sign-in whose plan cannot be read still signs in; the screens then
// wait for a refresh.
TEST_F(AccountApiTest, ASignInStandsWhenThePlanCannotBeRead) {
  backend_.set_answer("GET", "/account", {.status = 500, .body = "{}"});
  auto page = sign_in();
  EXPECT_NE(page.body.find("You're in, Ada."), std::string::npos) << page.body;
  auto v = view();
  EXPECT_EQ(v["signedIn"], true);
  EXPECT_TRUE(v["entitlements"].is_null());
  // No file is written for a plan that was never read, so a restart cannot show an empty record as
  // if it were one.
  EXPECT_FALSE(std::filesystem::exists(engine_->home() / ".tessivar" / "engine" / "entitlements.json"));
}

}  // namespace
}  // namespace tessivar::testing
