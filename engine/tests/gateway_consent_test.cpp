// Consent requests and the token endpoint on a store of the test's own: the
// body rules, the lookup wait, the caps, the consent event, the exchanges in
// their orders, the minting and the refresh tokens' life.
#include "gateway_fixture.hpp"

#include "gateway/consent.hpp"
#include "gateway/tokens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tessivar::gateway {
namespace {

using namespace std::chrono_literals;

// ---- consent requests --------------------------------------------------------

TEST_F(GatewayUnit, ConsentBodiesAreCheckedInTheirOrder) {
  // A listed app must not wait at all. The short wait keeps a failing case quick, and the count of
  // gateway.lookup events at the end is what catches it.
  store_.timing.lookup_wait = 10ms;
  std::string id64(64, 'i');
  // The 64-character id has to be in the registry so that its case can end in 200. Next to the
  // 65-character id, which is refused as not valid, it pins the length limit from both sides.
  store_.with([&](GatewayRecord& r) { r.registry->apps.push_back(unit_app(id64)); });
  const std::string read_failure = "Send client_id, code_challenge and code_challenge_method \"S256\" as JSON.";
  const std::string challenge_failure =
      "code_challenge must be the base64url SHA-256 of a 43-128 character code_verifier (method S256).";
  struct Case {
    std::string body;
    int status;
    std::string message;  // empty on success
  };
  // The 43 exclamation marks pass because only the length and the method are judged here, not the
  // base64url alphabet. An array body is read by position: client_id, scopes, code_challenge,
  // method. The method may be left out, as the two scope cases get past the body rules to a 403
  // without it, but a lower-case s256 is refused.
  const Case cases[] = {
      {consent_body("app-1"), 200, ""},
      {R"({"client_id":"app-1","code_challenge":")" + std::string(43, '!') + R"(","code_challenge_method":"S256"})",
       200, ""},
      {R"({"client_id":"app-1","code_challenge":")" + std::string(43, 'c') + R"(","code_challenge_method":"s256"})",
       400, challenge_failure},
      {consent_body("app-1", std::string(42, 'c')), 400, challenge_failure},
      {consent_body("app-1", std::string(128, 'c')), 200, ""},
      {consent_body("app-1", std::string(129, 'c')), 400, challenge_failure},
      {consent_body(id64), 200, ""},
      {consent_body(std::string(65, 'i')), 400, "client_id is not valid."},
      {R"(["app-1", null, ")" + std::string(43, 'c') + R"(", "S256"])", 200, ""},
      {"not json", 400, read_failure},
      {consent_body("app-1") + " x", 400, read_failure},
      {R"({"client_id":"app-1","client_id":"app-1","code_challenge":")" + std::string(43, 'c') + R"("})", 400,
       read_failure},
      {R"({"client_id":"app-1"})", 400, read_failure},
      {R"({"client_id":"app-1","scopes":[],"code_challenge":")" + std::string(43, 'c') + R"("})", 403,
       "Writer is registered for: chat, images."},
      {R"({"client_id":"app-1","scopes":["chat","admin"],"code_challenge":")" + std::string(43, 'c') + R"("})", 403,
       "Writer is registered for: chat, images."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Four of the cases open a request for app-1, and an app may hold three, so without this the
    // last of them would get 429. It also lets the check below show that a refused body stored
    // nothing.
    store_.with([](GatewayRecord& r) { r.requests.clear(); });
    api::Reply reply = consent(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.message.empty()) continue;
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_TRUE(record().requests.empty());
  }
  std::vector<std::string> seen = kinds();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "gateway.lookup"), 0) << "listed apps never wait";
}

TEST_F(GatewayUnit, ScopesLeftOutAskForAllTheAppsScopesAndNoneIsRefused) {
  std::string id = open("app-1");
  EXPECT_EQ(record().requests.at(id).scopes, (std::vector<std::string>{"chat", "images"}));
  // With no scopes registered, leaving them out asks for an empty set, which is refused just like
  // an explicit empty list. The message then ends in an empty list, hence the odd ": .".
  store_.with([](GatewayRecord& r) { r.registry->apps[0].scopes.clear(); });
  api::Reply none = consent(consent_body("app-1"));
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(code_of(none), "scope_not_allowed");
  EXPECT_EQ(message_of(none), "Writer is registered for: .");
}

TEST_F(GatewayUnit, AnUnknownAppWaitsForALookupThenIsRefused) {
  // The wait runs in real time, so it is measured with steady_clock and not with the fixture's
  // now_, which moves only when a test moves it.
  store_.timing.lookup_wait = 150ms;
  auto began = std::chrono::steady_clock::now();
  // An empty client_id is an unknown app, not a malformed body: it goes through the whole lookup
  // and ends in 403, not 400.
  api::Reply reply = consent(consent_body(""));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(code_of(reply), "app_not_registered");
  EXPECT_EQ(message_of(reply), "This app is not registered or not approved for your Tessivar account.");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"gateway.lookup", "gateway.refused"}));
  EXPECT_EQ(*last("gateway.lookup"), (nlohmann::json{{"clientId", ""}}));
  EXPECT_EQ(*last("gateway.refused"), (nlohmann::json{{"clientId", ""}, {"reason", "app_not_registered"}}));
}

TEST_F(GatewayUnit, ARefreshThatBringsTheAppEndsTheWaitEarly) {
  // The refresh lands while the lookup is being published: only a waiter
  // queued before the announcement sees it.
  store_.timing.lookup_wait = 10s;
  // The hook runs inside the publishing call. If the handler announced the lookup first and queued
  // its waiter afterwards, this notify would reach nobody and the call would sit out the full 10
  // s. The filter on the kind matters too, because gateway.consent is published later and would
  // add the app a second time.
  on_publish_ = [this](std::string_view kind) {
    if (kind != "gateway.lookup") return;
    store_.with([](GatewayRecord& r) { r.registry->apps.push_back(unit_app("new-app")); });
    store_.changed().notify_all();
  };
  auto began = std::chrono::steady_clock::now();
  api::Reply reply = consent(consent_body("new-app"));
  // The 3 s bound leaves room for a slow machine yet stays far below the 10 s wait, so passing it
  // means the notify ended the wait and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(kinds(), (std::vector<std::string>{"gateway.lookup", "gateway.consent"}));
}

TEST_F(GatewayUnit, TheGateAnswersFirstAndAgainAfterTheWait) {
  // app-1 is listed and its body is good, so the missing user is the one thing that can refuse
  // this call.
  store_.with([](GatewayRecord& r) { r.user_id.reset(); });
  api::Reply out = consent(consent_body("app-1"));
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(code_of(out), "not_signed_in");
  store_.timing.lookup_wait = 10s;
  store_.with([](GatewayRecord& r) { r.user_id = kUnitUser; });
  on_publish_ = [this](std::string_view) {
    // The registry expires while the request waits. The answer must then be registry_expired and
    // not app_not_registered, which shows that the gate is asked again after the wait, before the
    // app is looked up once more.
    store_.with([](GatewayRecord& r) { r.registry->expires_at = 0; });
    store_.changed().notify_all();
  };
  api::Reply expired = consent(consent_body("unknown"));
  EXPECT_EQ(expired.status, 503);
  EXPECT_EQ(code_of(expired), "registry_expired");
}

TEST_F(GatewayUnit, OriginsFollowTheAppsRule) {
  api::Reply no_origin = consent(consent_body("web-1"));
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(code_of(no_origin), "origin_not_allowed");
  EXPECT_EQ(consent(consent_body("web-1"), "https://other.test").status, 403);
  // The origin is kept with the request because the later exchange must come from the same one.
  std::string id = open("web-1", kWebOrigin);
  EXPECT_EQ(record().requests.at(id).origin, kWebOrigin);
}

TEST_F(GatewayUnit, OpenRequestsAreCappedAfterThePrune) {
  const std::string too_many = "Too many open connection requests. Answer the one in Tessivar Hub first.";
  std::vector<std::string> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(open("app-1"));
  api::Reply fourth = consent(consent_body("app-1"));
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(message_of(fourth), too_many);
  // A refused request stops counting at the next request; an allowed one
  // that was not exchanged still counts.
  decide(mine[0], Decision::kDenied);
  // The next open prunes the denied request and keeps the allowed one, so app-1 goes from three to
  // two and back to three. That is why the call after it meets the cap again.
  decide(mine[1], Decision::kAllowed);
  open("app-1");
  EXPECT_FALSE(record().requests.contains(mine[0]));
  EXPECT_EQ(consent(consent_body("app-1")).status, 429);

  // Ten in all, whatever the apps.
  for (int i = 0; i < 7; ++i) {
    // These go straight into the record, since consent() would apply the cap of three per app.
    // With app-1's three they make ten, and created_at is now_ so that the prune leaves them
    // alone.
    store_.with([&](GatewayRecord& r) {
      r.requests["other-" + std::to_string(i)] = ConsentRequest{.client_id = "other", .created_at = now_};
    });
  }
  // app-2 has no request of its own yet, so only the total of ten can refuse it.
  api::Reply eleventh = consent(consent_body("app-2"));
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(message_of(eleventh), too_many);
  // 300,000 ms old is expired and pruned first.
  store_.with([&](GatewayRecord& r) { r.requests.at("other-0").created_at = now_ - 300'000; });
  open("app-2");
  EXPECT_FALSE(record().requests.contains("other-0"));
  EXPECT_EQ(record().requests.size(), 10u);
}

TEST_F(GatewayUnit, TheConsentEventCarriesTheRequestAsTheHubShowsIt) {
  api::Reply reply = consent(consent_body("web-1"), kWebOrigin);
  ASSERT_EQ(reply.status, 200);
  nlohmann::json answer = body_of(reply);
  EXPECT_EQ(answer["expires_in"], 300);
  EXPECT_EQ(answer["interval"], 2);
  std::string id = answer["request_id"];
  // This is the shape of a version 4 UUID: the third group starts with 4, and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::string code = answer["user_code"];
  // The alphabet leaves out I, O, 0 and 1, which are easily misread when a user compares the code:
  // 24 letters and 8 digits, 32 characters in all.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}"))) << code;
  nlohmann::json event = *last("gateway.consent");
  // Comparing the whole object also catches an added or missing member. An app without a publisher
  // sends null and does not drop the key. expiresAt is an absolute time in milliseconds, while
  // expires_in in the reply is a span in seconds.
  EXPECT_EQ(event, (nlohmann::json{{"requestId", id},
                                   {"clientId", "web-1"},
                                   {"name", "Writer"},
                                   {"purpose", "Drafts letters"},
                                   {"type", "web"},
                                   {"publisher", nullptr},
                                   {"access", "public"},
                                   {"scopes", {"chat", "images"}},
                                   {"userCode", code},
                                   {"origin", kWebOrigin},
                                   {"logoHash", "logo"},
                                   {"expiresAt", kUnitStart + 300'000}}));
}

TEST(GatewayCodes, UserCodesUseTheWholeAlphabet) {
  std::set<char> seen;
  // 400 codes give 2,400 random characters. With even draws the chance of missing a given one of
  // the 32 is (31/32)^2400, below 10^-30, so a failure here points at the generator and not at bad
  // luck.
  for (int i = 0; i < 400; ++i) {
    std::string code = user_code();
    ASSERT_EQ(code.size(), 7u);
    ASSERT_EQ(code[3], '-');
    for (char c : code) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 33u);  // 32 characters and the hyphen
}

TEST(GatewayCodes, OauthErrorsHaveExactlyTwoMembers) {
  api::Reply reply = oauth_error(400, "slow_down", "Poll every 2 seconds.");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(nlohmann::json::parse(reply.body),
            (nlohmann::json{{"error", "slow_down"}, {"error_description", "Poll every 2 seconds."}}));
}

// ---- the token endpoint ------------------------------------------------------------

TEST_F(GatewayUnit, TokenBodiesThatDoNotReadAndTheGateBeforeTheGrantType) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // A grant type that is absent or null counts as an unreadable request, while a string that names
  // no grant type, even by letter case alone, is unsupported. The last two cases name a known type
  // but lack its values, and that is invalid_request again.
  const Case cases[] = {
      {"   ", 400, "invalid_request"},
      {"\"refresh_token\"", 400, "invalid_request"},
      {R"({"grant_type":"refresh_token"} {})", 400, "invalid_request"},
      {R"({"grant_type":null})", 400, "invalid_request"},
      {R"({"grant_type":"nope"})", 400, "unsupported_grant_type"},
      {R"({"grant_type":"Refresh_Token"})", 400, "unsupported_grant_type"},
      {R"( {"grant_type":"tessivar_request"} )", 400, "invalid_request"},
      {R"(["refresh_token", null, null, "app-1", null])", 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    api::Reply reply = token_call(std::nullopt, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(code_of(reply), c.code);
  }
  EXPECT_EQ(message_of(token_call(std::nullopt, "   ")), "Send the token request as JSON.");
  store_.with([](GatewayRecord& r) { r.user_id.reset(); });
  // Signed in, this body got 400 unsupported_grant_type above, so the 503 shows the gate comes
  // first. Its error is an object with a code inside, not the flat string that oauth_error writes.
  api::Reply gated = token_call(std::nullopt, R"({"grant_type":"nope"})");
  EXPECT_EQ(gated.status, 503);
  EXPECT_EQ(body_of(gated)["error"]["code"], "not_signed_in");
}

// A stock OAuth client sends its refresh as a form: the same keys read the
// same way, whatever the form's charset parameter or the keys' order.
TEST_F(GatewayUnit, FormBodiesCarryTheSameKeys) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  nlohmann::json first = connect();
  const std::string rt = first["refresh_token"];
  // The media type is matched without regard to letter case and its charset parameter is ignored.
  // A strict comparison would send this body to the JSON reader, which would refuse it.
  api::Reply renewed = token_call(std::nullopt, "client_id=app-1&grant_type=refresh_token&refresh_token=" + rt,
                                  "Application/X-WWW-Form-Urlencoded; charset=UTF-8");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(body_of(renewed)["scope"], "chat images");
  EXPECT_EQ(code_of(refresh(rt)), "invalid_grant") << "the form's refresh used the token up";
  // Percent escapes and '+' decode; unknown keys and empty pairs are ignored.
  const std::string next = body_of(renewed)["refresh_token"];
  // %5F must become '_' and %2D '-'. Left escaped, the first would make the grant type unsupported
  // and the second would name an app the registry does not list.
  std::string escaped = "grant_type=refresh%5Ftoken&&scope=chat+images&client_id=app%2D1&refresh_token=" + next;
  EXPECT_EQ(token_call(std::nullopt, escaped, std::string(kForm)).status, 200);

  std::string id = open("app-1");
  decide(id, Decision::kAllowed);
  api::Reply granted = token_call(
      std::nullopt, "grant_type=tessivar_request&request_id=" + id + "&code_verifier=" + kVerifier, std::string(kForm));
  EXPECT_EQ(granted.status, 200) << granted.body;

  struct Case {
    std::string body;
    std::string code;
  };
  const Case cases[] = {
      {"", "invalid_request"},
      {"client_id=app-1&refresh_token=x", "invalid_request"},  // no grant_type
      {"grant_type=refresh_token&grant_type=refresh_token", "invalid_request"},
      {"grant_type=refresh_token&client_id=%FF", "invalid_request"},
      {R"({"grant_type":"refresh_token"})", "invalid_request"},  // JSON is no form
      {"grant_type=Refresh_Token", "unsupported_grant_type"},
      {"grant_type=refresh_token&client_id=app-1", "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    api::Reply reply = token_call(std::nullopt, c.body, std::string(kForm));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(code_of(reply), c.code);
  }
  // Both encodings share one read failure message, so a form client is told to send JSON as well.
  EXPECT_EQ(message_of(token_call(std::nullopt, "", std::string(kForm))), "Send the token request as JSON.");
  // Without the form's type the body is JSON, as before.
  EXPECT_EQ(code_of(token_call(std::nullopt, "grant_type=refresh_token")), "invalid_request");
}

TEST_F(GatewayUnit, TheConsentExchangeKeepsTheRequestOpenUntilItIsDecided) {
  std::string id = open("web-1", kWebOrigin);
  // Returns the status with the message, because these refusals are mostly 400 and only the text
  // tells which check stopped the call.
  auto answer = [&](const nlohmann::json& body, const std::optional<std::string>& origin = kWebOrigin) {
    api::Reply reply = token(body, origin);
    return std::pair(int(reply.status), message_of(reply));
  };
  using P = std::pair<int, std::string>;
  EXPECT_EQ(answer({{"grant_type", "tessivar_request"}, {"request_id", id}}),
            P(400, "request_id and code_verifier are required."));
  EXPECT_EQ(answer({{"grant_type", "tessivar_request"}, {"request_id", "nope"}, {"code_verifier", kVerifier}}),
            P(400, "Unknown or finished request. Start a new one."));
  // Fifty characters is a valid verifier length, so what fails here is the match with the stored
  // challenge and not the length rule.
  EXPECT_EQ(answer({{"grant_type", "tessivar_request"}, {"request_id", id}, {"code_verifier", std::string(50, 'w')}}),
            P(400, "code_verifier does not match the code_challenge."));
  api::Reply other = exchange(id, "https://other.test");
  EXPECT_EQ(message_of(other), "The token must be requested from the same origin as the request.");
  EXPECT_EQ(exchange(id, std::nullopt).status, 400);

  // The first poll is never too soon; one within the gap is; 1.5 s later
  // the request is pending again.
  EXPECT_EQ(code_of(exchange(id, kWebOrigin)), "authorization_pending");
  elapsed_ += 500ms;
  api::Reply soon = exchange(id, kWebOrigin);
  EXPECT_EQ(code_of(soon), "slow_down");
  EXPECT_EQ(message_of(soon), "Poll every 2 seconds.");
  // This poll comes 2 s after the first and 1.5 s after the one that was too soon, so polling
  // early does not cost the client a further full interval.
  elapsed_ += 1500ms;
  EXPECT_EQ(message_of(exchange(id, kWebOrigin)), "Waiting for the user to allow the app in Tessivar Hub.");

  decide(id, Decision::kAllowed);
  // Drops the events of the opening and the decision, so that the list below holds only what the
  // exchange publishes.
  published_.clear();
  // No time has passed since the last poll, yet the answer is the tokens and not slow_down: once
  // the request is allowed, the polling gap no longer applies.
  api::Reply granted = exchange(id, kWebOrigin);
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(kinds(), (std::vector<std::string>{"gateway.changed"}));
  EXPECT_FALSE(record().requests.contains(id));
  EXPECT_EQ(message_of(exchange(id, kWebOrigin)), "Unknown or finished request. Start a new one.");
}

TEST_F(GatewayUnit, TheTokenAnswerAndWhatTheStateKeepsOfIt) {
  nlohmann::json answer = connect();
  EXPECT_EQ(answer["scope"], "chat images");
  EXPECT_EQ(answer["expires_in"], 3600);
  EXPECT_EQ(answer["token_type"], "Bearer");
  // The five members are the two tokens, their type, the lifetime and the scope. The count keeps
  // anything else from slipping into the answer.
  EXPECT_EQ(answer.size(), 5u);
  const std::regex base64url("[A-Za-z0-9_-]{43}");
  std::string access = answer["access_token"];
  std::string refresh_token = answer["refresh_token"];
  for (auto [text, prefix] : {std::pair(access, kAccessPrefix), std::pair(refresh_token, kRefreshPrefix)}) {
    // Seven characters of prefix and 43 of base64url, which is the unpadded length of 32 bytes:
    // 256 bits at 6 bits a character, rounded up.
    ASSERT_EQ(text.size(), 50u);
    EXPECT_TRUE(text.starts_with(prefix));
    EXPECT_TRUE(std::regex_match(text.substr(7), base64url)) << text;
  }
  EXPECT_NE(kAccessPrefix, kRefreshPrefix);

  // Kept in a named copy because hash, issued and grant below are references into it. Taken from a
  // temporary, they would dangle.
  GatewayRecord r = record();
  ASSERT_EQ(r.tokens.size(), 1u);
  const auto& [hash, issued] = *r.tokens.begin();
  // The record is keyed by the token's hash, so a presented token is hashed to find it and the
  // text itself is not needed. The access token lives one hour, and the refresh entry below 30
  // days, both in milliseconds.
  EXPECT_EQ(hash, token_hash(access));
  EXPECT_EQ(issued.client_id, "app-1");
  EXPECT_EQ(issued.user_id, kUnitUser);
  EXPECT_EQ(issued.expires_at, kUnitStart + 3'600'000);
  const Grant& grant = r.grants.at(kUnitUser).at("app-1");
  EXPECT_EQ(grant.allowed_at, kUnitStart);
  EXPECT_FALSE(grant.last_used_at);
  ASSERT_EQ(grant.refresh.size(), 1u);
  EXPECT_EQ(grant.refresh[0], (RefreshEntry{token_hash(refresh_token), kUnitStart + 2'592'000'000}));

  // No token text reaches the file or an event.
  std::string file = testing::slurp(grants_path());
  // The search skips the prefix, so a token stored without it would be found too.
  EXPECT_EQ(file.find(access.substr(7)), std::string::npos);
  EXPECT_EQ(file.find(refresh_token.substr(7)), std::string::npos);
  for (auto& e : published_) EXPECT_EQ(e.data.dump().find(access.substr(7)), std::string::npos);
}

TEST_F(GatewayUnit, ConsentRequestsExpireAfterTheirLife) {
  std::string in_time = open("app-1");
  std::string late = open("app-1");
  decide(in_time, Decision::kAllowed);
  decide(late, Decision::kAllowed);
  // Exactly 300,000 ms old still exchanges, and one millisecond more does not. The prune is
  // stricter and drops a request at exactly that age, but it runs when a request is opened, and
  // none is opened here.
  now_ += 300'000;
  EXPECT_EQ(exchange(in_time).status, 200);
  now_ += 1;
  // The request was allowed in time, but its age is checked before the decision. This answer also
  // removes it, so the next call finds an unknown request.
  api::Reply expired = exchange(late);
  EXPECT_EQ(code_of(expired), "expired_token");
  EXPECT_EQ(message_of(expired), "The request expired before it was allowed. Start a new one.");
  EXPECT_EQ(message_of(exchange(late)), "Unknown or finished request. Start a new one.");
}

TEST_F(GatewayUnit, ADeniedRequestOrAnAppGoneEndsTheRequest) {
  std::string denied = open("app-1");
  decide(denied, Decision::kDenied);
  api::Reply no = exchange(denied);
  EXPECT_EQ(code_of(no), "access_denied");
  EXPECT_EQ(message_of(no), "The user denied access in Tessivar.");
  EXPECT_FALSE(record().requests.contains(denied));

  std::string gone = open("app-2");
  decide(gone, Decision::kAllowed);
  // The app leaves the registry between the user's yes and the exchange. The exchange looks it up
  // again, refuses with 403, uses the request up and mints nothing.
  store_.with(
      [](GatewayRecord& r) { std::erase_if(r.registry->apps, [](auto& a) { return a.client_id == "app-2"; }); });
  api::Reply reply = exchange(gone);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(message_of(reply), "This app is no longer approved.");
  EXPECT_FALSE(record().requests.contains(gone));
  EXPECT_TRUE(record().tokens.empty());
}

TEST_F(GatewayUnit, RefreshTokensAreSingleUseAndTheNewestFiveAreKept) {
  nlohmann::json first = connect();
  std::int64_t allowed_at = kUnitStart;
  // Moves the clock so that a refresh that wrongly reset allowed_at would show a different time.
  now_ += 1000;
  api::Reply renewed = refresh(first["refresh_token"]);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(record().grants.at(kUnitUser).at("app-1").allowed_at, allowed_at);
  api::Reply again = refresh(first["refresh_token"]);
  EXPECT_EQ(code_of(again), "invalid_grant");
  EXPECT_EQ(message_of(again), "The refresh token is not valid. Connect the app again.");
  // Replaying the used token just before did not harm its successor: a replay is refused, but the
  // grant and its newer token stay good.
  EXPECT_EQ(refresh(body_of(renewed)["refresh_token"]).status, 200);

  std::vector<std::string> issued;
  // One entry is left from the refresh above, and six connections make seven. The two oldest fall
  // out, that one and issued[0], which leaves issued[1] to issued[5]. A finished exchange removes
  // its request, so six in a row do not meet the cap of three.
  for (int i = 0; i < 6; ++i) issued.push_back(connect()["refresh_token"]);
  EXPECT_EQ(record().grants.at(kUnitUser).at("app-1").refresh.size(), 5u);
  EXPECT_EQ(message_of(refresh(issued[0])), "The refresh token is not valid. Connect the app again.");
  for (int i = 1; i < 6; ++i) EXPECT_EQ(refresh(issued[i]).status, 200) << i;
}

TEST_F(GatewayUnit, ARefreshKeepsOnlyTheScopesTheRegistryStillLists) {
  nlohmann::json answer = connect();
  store_.with([](GatewayRecord& r) { r.registry->apps[0].scopes = {"images"}; });
  api::Reply renewed = refresh(answer["refresh_token"]);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(body_of(renewed)["scope"], "images");
  EXPECT_EQ(record().grants.at(kUnitUser).at("app-1").scopes, (std::vector<std::string>{"images"}));
  // An existing grant whose scopes are all gone still refreshes, with an empty scope, whereas a
  // new consent request for such an app is refused with 403.
  store_.with([](GatewayRecord& r) { r.registry->apps[0].scopes.clear(); });
  api::Reply emptied = refresh(body_of(renewed)["refresh_token"]);
  ASSERT_EQ(emptied.status, 200);
  EXPECT_EQ(body_of(emptied)["scope"], "");
}

TEST_F(GatewayUnit, RefreshRefusalsInTheirOrder) {
  nlohmann::json answer = connect("web-1", kWebOrigin);
  std::string rt = answer["refresh_token"];
  using P = std::pair<int, std::string>;
  auto answer_of = [](const api::Reply& reply) { return P(int(reply.status), code_of(reply)); };
  EXPECT_EQ(answer_of(token({{"grant_type", "refresh_token"}, {"client_id", "web-1"}})), P(400, "invalid_request"));
  // The same rt is used through all these refusals and still works at the end, so a refused call
  // does not spend it.
  EXPECT_EQ(answer_of(refresh(rt, "unknown")), P(403, "app_not_approved"));
  EXPECT_EQ(answer_of(refresh(rt, "web-1")), P(403, "origin_not_allowed"));
  // app-2 is registered but the user holds no grant for it, which has its own message, apart from
  // the one for a bad token under an existing grant.
  EXPECT_EQ(answer_of(refresh(rt, "app-2")), P(400, "invalid_grant"));
  EXPECT_EQ(message_of(refresh(rt, "app-2")), "This app is not allowed in Tessivar. Connect it again.");
  api::Reply ok = token({{"grant_type", "refresh_token"}, {"client_id", "web-1"}, {"refresh_token", rt}}, kWebOrigin);
  EXPECT_EQ(ok.status, 200);
  // An expired entry no longer counts.
  std::string next = body_of(ok)["refresh_token"];
  // The entry ends exactly now, and that already counts as expired, unlike a consent request at
  // the last millisecond of its life. No earlier gate answers, as that would be a 503.
  now_ += 2'592'000'000;
  EXPECT_EQ(
      token({{"grant_type", "refresh_token"}, {"client_id", "web-1"}, {"refresh_token", next}}, kWebOrigin).status,
      400);
}

TEST(GatewayPkce, VerifiersOutsideTheirLengthsNeverMatch) {
  for (std::size_t n : {42u, 43u, 128u, 129u}) {
    std::string verifier(n, 'a');
    // The challenge is made from the same verifier, so the hash agrees at every length and only
    // the 43 to 128 rule can make the result false.
    EXPECT_EQ(pkce_matches(verifier, challenge_of(verifier)), n >= 43 && n <= 128) << n;
  }
  std::string verifier(43, 'a');
  std::string challenge = challenge_of(verifier);
  EXPECT_FALSE(pkce_matches(verifier, challenge.substr(1)));
  // Swapping in A, or B where the character already is A, guarantees a different challenge
  // whatever the hash ends in.
  challenge.back() = challenge.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(pkce_matches(verifier, challenge));
}

TEST(GatewayScopes, GrantedScopesKeepTheirOrderAndRepeats) {
  // The first list is filtered by the second: admin is dropped, and the order and the repeated
  // images come from the first, not from the registry's list.
  EXPECT_EQ(keep_granted_scopes({"images", "chat", "images", "admin"}, {"chat", "images"}),
            (std::vector<std::string>{"images", "chat", "images"}));
  // An empty second list means that nothing is permitted, not that there is no limit.
  EXPECT_TRUE(keep_granted_scopes({"chat"}, {}).empty());
}

}  // namespace
}  // namespace tessivar::gateway
