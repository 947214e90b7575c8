// The gateway end to end after a real sign-in, with a registry signed by the
// test's key served by the backend double: an outside app's consent, tokens
// and model list over the gateway's own listener, the hub's settings routes
// on the main listener (the hub-only rule, the switch and its file, the
// decision's life, disconnecting an app), and the settings view's cases.
#include "api/app_state.hpp"
#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "doubles/identity_double.hpp"
#include "doubles/signer.hpp"
#include "gateway/access.hpp"
#include "gateway/codes.hpp"
#include "gateway/registry.hpp"
#include "gateway/state.hpp"
#include "gateway/view.hpp"
#include "json/instances.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "support/free_port.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tessivar::gateway {
namespace {

using namespace std::chrono_literals;
using doubles::BackendAnswer;
using testing::HttpReply;
using testing::RequestSpec;
using testing::ScopedEnv;
using testing::TestEngine;
using testing::TestEngineOptions;

// Given to both the identity double and the engine's auth configuration, which have to agree on
// the client.
constexpr const char* kRoutesClient = "test-client";
constexpr const char* kRoutesUser = "auth0|user-1";
// Where the tests' wall clock starts, in milliseconds. It moves when a test adds to now_, so
// expiry times can be checked exactly.
constexpr std::int64_t kRoutesStart = 1'800'000'000'000;
const std::string kRoutesVerifier(60, 'q');

// The PKCE counterpart of kRoutesVerifier: the digest's raw bytes are encoded, not their hex text.
// Requests are opened with this value and poll() later presents the verifier itself, so the two
// must stay a pair.
std::string routes_challenge() {
  crypto::Digest d = crypto::sha256(kRoutesVerifier);
  return crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Tests rely on these values: the name "Notes" appears in pending requests, the absent publisher
// stays empty in the view, and the scopes in this order become "chat images" in the token reply.
RegistryApp routes_app(std::string client_id, std::string access = "public") {
  RegistryApp a;
  a.client_id = std::move(client_id);
  a.name = "Notes";
  a.purpose = "Takes notes";
  a.type = "desktop";
  a.scopes = {"chat", "images"};
  a.access = std::move(access);
  a.logo_hash = "h";
  return a;
}

// The account is a parameter so that a test can build a registry belonging to somebody else. The
// expiry lies far beyond kRoutesStart, so advancing now_ by minutes doesn't outdate it.
Registry routes_registry(std::string user, std::vector<RegistryApp> apps) {
  Registry r;
  r.v = 1;
  r.user_id = std::move(user);
  r.expires_at = 4'000'000'000'000;
  r.limits.requests_per_minute = 100;
  r.apps = std::move(apps);
  return r;
}

nlohmann::json json_of(const HttpReply& reply) { return nlohmann::json::parse(reply.body); }

// Works with two registered clients: hub_, which may switch the gateway and decide requests, and
// other_, which stands for an ordinary one. Time has two handles, now_ for the age of requests and
// steady_ms_ for the pace of polling, so neither needs real waiting.
class GatewayRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first because the auth configuration below is built from the identity double. A
    // fatal failure in SetUp() also keeps the test body from running.
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kRoutesClient);
    options.before_start = [](const std::filesystem::path&) {
      testing::put(folder(paths::home_root()) / kSettingsFile, R"({"enabled": true})");
    };
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    other_ = engine_->add_client("notes");
    // Both clocks read atomics because a test advances them while server threads may be reading
    // them.
    store().timing.now_ms = [this] { return now_.load(); };
    store().timing.steady_now = [this] { return steady_base_ + std::chrono::milliseconds(steady_ms_.load()); };
    // gw() talks to the gateway's own port, which accepts connections once the listener is
    // running.
    ASSERT_TRUE(testing::eventually([&] { return store().copy().running; }));
  }

  GatewayStore& store() { return *engine_->state().gateway; }
  GatewayRecord record() { return store().copy(); }
  std::filesystem::path dir() { return folder(paths::home_root()); }

  // After the sign-in the record's user is set to kRoutesUser, so the registries and grants that
  // tests build for that id belong to the signed-in account.
  void sign_in() {
    testing::sign_in(*engine_, hub_);
    store().with([](GatewayRecord& r) { r.user_id = kRoutesUser; });
  }
  // The signature covers the exact payload text, so the payload is written once and the same
  // string is both signed and sent. Writing it a second time for the envelope could break the
  // match. This just prepares the backend's answer: a test still has to call the sync route to
  // load it.
  void serve_registry(const Registry& r) {
    std::string payload = write_registry(r);
    SignedRegistry envelope{payload, signer_.sig(payload)};
    backend_.set_answer("GET", "/apps/registry", BackendAnswer{200, json::write_compact(envelope)});
  }

  // Goes to the gateway's listener as an outside app would, without a client secret. Compare
  // engine(), which calls the main listener with one.
  HttpReply gw(const std::string& target, const nlohmann::json& body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::call(gw_port_, RequestSpec{"POST", target, "", std::move(headers), body.dump(), std::nullopt});
  }
  HttpReply engine(const std::string& method, const std::string& target, const std::string& secret,
                   const std::string& body = {}) {
    return engine_->call(
        RequestSpec{method, target, secret, {{"content-type", "application/json"}}, body, std::nullopt});
  }
  // Needs a synced registry that lists the client. It uses the challenge matching kRoutesVerifier,
  // so poll() can redeem the id it returns.
  std::string open_request(const std::string& client_id = "notes-1") {
    HttpReply reply = gw("/auth/request", {{"client_id", client_id}, {"code_challenge", routes_challenge()}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply).value("request_id", "");
  }
  // Waits a short while for `n` more events of `kind`; how many came.
  std::size_t await_events(runtime::EventSubscription& sub, std::string_view kind, std::size_t n) {
    // Adds up over the polls because events_of() takes the events it returns off the subscription.
    // The result can exceed n when several arrive together. When too few come it returns after two
    // seconds, so expecting 0 with n = 1 means two seconds of silence.
    std::size_t got = 0;
    (void)testing::eventually(
        [&] {
          got += testing::events_of(sub, kind).size();
          return got >= n;
        },
        2s);
    return got;
  }
  // Counts towards the polling pace, so two calls without moving steady_ms_ can end in slow_down
  // while the request is undecided.
  HttpReply poll(const std::string& id) {
    return gw("/auth/token",
              {{"grant_type", "tessivar_request"}, {"request_id", id}, {"code_verifier", kRoutesVerifier}});
  }

  // The order of these members is needed: the key variable is made from the signer, the port
  // variable from the claimed port and the CA variable from the identity double. SetUp() runs
  // after them, so the engine starts with the variables in place.
  testing::Signer signer_{std::string(registry_label())};
  ScopedEnv key_{"TESSIVAR_TEST_REGISTRY_KEY", signer_.key_text().c_str()};
  std::uint16_t gw_port_ = testing::claim_free_port();
  ScopedEnv port_env_{"TESSIVAR_TEST_PORT_GATEWAY", std::to_string(gw_port_).c_str()};
  doubles::IdentityDouble identity_{kRoutesClient};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_;
  std::string other_;
  std::atomic<std::int64_t> now_{kRoutesStart};
  // Taken once, so the steady time the gateway sees changes through steady_ms_ and not with real
  // time.
  std::chrono::steady_clock::time_point steady_base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> steady_ms_{0};
};

TEST_F(GatewayRoutes, AnOutsideAppConnectsAndListsTheModels) {
  sign_in();
  serve_registry(routes_registry(kRoutesUser, {routes_app("notes-1")}));
  // Asked by other_, since syncing is not reserved to the hub.
  HttpReply synced = engine("POST", "/engine/v1/gateway/sync", other_);
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(json_of(synced)["registry"]["apps"][0]["clientId"], "notes-1");

  // Subscribed before the request is made, so its consent event cannot slip by.
  auto events = runtime::subscribe(engine_->state().events);
  HttpReply asked = gw("/auth/request", {{"client_id", "notes-1"}, {"code_challenge", routes_challenge()}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  std::string id = json_of(asked)["request_id"];
  std::string code = json_of(asked)["user_code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}")));
  std::vector<nlohmann::json> consent;
  ASSERT_TRUE(testing::eventually([&] {
    for (auto& e : testing::events_of(events, "gateway.consent")) consent.push_back(e);
    return !consent.empty();
  }));
  // The hub is told the same code the app received, which is what lets a user match the two.
  EXPECT_EQ(consent[0]["userCode"], code);
  EXPECT_EQ(consent[0]["requestId"], id);

  EXPECT_EQ(json_of(poll(id))["error"], "authorization_pending");
  // Polls fall at 0, 400 and 1900 ms on the steady clock: the first is answered, the second comes
  // too soon and the third is far enough from both. now_ stands still, so the request does not age
  // meanwhile.
  steady_ms_ += 400;
  EXPECT_EQ(json_of(poll(id))["error"], "slow_down");
  steady_ms_ += 1500;
  EXPECT_EQ(json_of(poll(id))["error"], "authorization_pending");

  HttpReply shown = engine("GET", "/engine/v1/gateway", other_);
  ASSERT_EQ(shown.status, 200);
  ASSERT_EQ(json_of(shown)["pending"].size(), 1u);
  EXPECT_EQ(json_of(shown)["pending"][0]["userCode"], code);
  EXPECT_EQ(json_of(shown)["pending"][0]["name"], "Notes");
  // A request lives five minutes from its creation, and now_ has not moved since kRoutesStart.
  EXPECT_EQ(json_of(shown)["pending"][0]["expiresAt"], kRoutesStart + 300'000);

  HttpReply decided = engine("POST", "/engine/v1/gateway/requests/" + id, hub_, R"({"allow": true})");
  ASSERT_EQ(decided.status, 200) << decided.body;
  EXPECT_TRUE(json_of(decided)["pending"].empty());

  // No steady time has passed since the last poll, yet this one succeeds: once a decision exists,
  // the pace no longer holds the answer back.
  HttpReply granted = poll(id);
  ASSERT_EQ(granted.status, 200) << granted.body;
  nlohmann::json tokens = json_of(granted);
  EXPECT_EQ(tokens["scope"], "chat images");
  EXPECT_EQ(tokens["expires_in"], 3600);
  EXPECT_EQ(tokens["access_token"].get<std::string>().size(), 50u);

  HttpReply models =
      testing::call(gw_port_, RequestSpec{"GET",
                                          "/v1/models",
                                          "",
                                          {{"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}},
                                          "",
                                          std::nullopt});
  ASSERT_EQ(models.status, 200) << models.body;
  // Compared as text and not as parsed JSON, so the key order and compact form are part of what is
  // checked.
  EXPECT_EQ(models.body,
            R"({"data":[{"created":0,"id":"tessivar","object":"model","owned_by":"tessivar"}],"object":"list"})");
  EXPECT_EQ(testing::call(gw_port_, RequestSpec{"GET", "/v1/models", "", {}, "", std::nullopt}).status, 401);

  HttpReply renewed =
      gw("/auth/token",
         {{"grant_type", "refresh_token"}, {"client_id", "notes-1"}, {"refresh_token", tokens["refresh_token"]}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  // The renewal above used up this refresh token, so a second use is refused even though the grant
  // itself lives on, as the view below shows.
  HttpReply reused =
      gw("/auth/token",
         {{"grant_type", "refresh_token"}, {"client_id", "notes-1"}, {"refresh_token", tokens["refresh_token"]}});
  EXPECT_EQ(json_of(reused)["error"], "invalid_grant");

  HttpReply view = engine("GET", "/engine/v1/gateway", other_);
  ASSERT_EQ(json_of(view)["grants"].size(), 1u);
  // The model list with a token is what counted. The refused call without one, the polls and the
  // renewals did not.
  EXPECT_EQ(json_of(view)["grants"][0]["requestsToday"], 1);
  EXPECT_EQ(json_of(view)["publicClientIds"], nlohmann::json({"notes-1"}));
  // The grant reaches the file off the request path; no token text does.
  ASSERT_TRUE(testing::eventually([&] {
    // The file may be absent or not yet up to date, so reading is repeated. Waiting for
    // last_used_at makes sure that the write seen here is one made after the model call.
    auto file = json::read<GrantsFile>(testing::slurp(dir() / kGrantsFile));
    return file && file->users.contains(kRoutesUser) && file->users.at(kRoutesUser).at("notes-1").last_used_at;
  }));
  std::string file = testing::slurp(dir() / kGrantsFile);
  // The first seven characters are left out of the search, so a token stored without its beginning
  // would be found as well.
  EXPECT_EQ(file.find(json_of(renewed)["refresh_token"].get<std::string>().substr(7)), std::string::npos);
}

TEST_F(GatewayRoutes, OnlyTheHubSwitchesAndDecidesAndTheReaderAnswersFirst) {
  sign_in();
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string code;
  };
  // Sent by other_, these show the order of the checks: unreadable JSON gives 400, a wrong shape
  // 422, and a well-formed body then meets the hub rule with 403. Request "x" does not exist and
  // still gets 403, so the rule comes before the lookup. The number 1 is not taken as true.
  const Case cases[] = {
      {"/engine/v1/gateway/enabled", R"({"enabled": false})", 403, "hub_only"},
      {"/engine/v1/gateway/enabled", R"({"enabled": "yes"})", 422, ""},
      {"/engine/v1/gateway/enabled", "{}", 422, ""},
      {"/engine/v1/gateway/enabled", "not json", 400, ""},
      {"/engine/v1/gateway/requests/x", R"({"allow": true})", 403, "hub_only"},
      {"/engine/v1/gateway/requests/x", R"({"allow": 1})", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    HttpReply reply = engine("POST", c.target, other_, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.code.empty()) {
      EXPECT_EQ(json_of(reply)["error"]["code"], c.code);
      EXPECT_EQ(json_of(reply)["error"]["message"], "Only Tessivar Hub can do this.");
    }
  }
  // The hub's own bad bodies change nothing either.
  EXPECT_EQ(engine("POST", "/engine/v1/gateway/enabled", hub_, R"({"enabled": "yes"})").status, 422);
  EXPECT_TRUE(record().enabled);
  EXPECT_TRUE(record().running);
  // The gateway writes this file indented, as the next test shows. Finding the fixture's compact
  // text unchanged means that none of the requests above rewrote it.
  EXPECT_EQ(testing::slurp(dir() / kSettingsFile), R"({"enabled": true})");
}

TEST_F(GatewayRoutes, SwitchingOffAndOnWritesSettingsAndSyncs) {
  sign_in();
  auto events = runtime::subscribe(engine_->state().events);
  // Planted directly, so that the empty pending list below shows that switching off drops open
  // requests.
  store().with(
      [](GatewayRecord& r) { r.requests["r"] = ConsentRequest{.client_id = "a", .created_at = kRoutesStart}; });
  HttpReply off = engine("POST", "/engine/v1/gateway/enabled", hub_, R"({"enabled": false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(json_of(off)["enabled"]);
  EXPECT_FALSE(json_of(off)["running"]);
  EXPECT_TRUE(json_of(off)["pending"].empty());
  EXPECT_EQ(testing::slurp(dir() / kSettingsFile), "{\n  \"enabled\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.tmp"));
  // Switching off sends no event; the caller has the new state in its reply. This line takes the
  // full two seconds.
  EXPECT_EQ(await_events(events, "gateway.changed", 1), 0u);
  EXPECT_FALSE(testing::Connection(gw_port_).ok());

  // On again while the backend has nothing readable: the view carries the
  // sync's failure.
  backend_.set_answer("GET", "/apps/registry", BackendAnswer{500, "{}"});
  HttpReply on = engine("POST", "/engine/v1/gateway/enabled", hub_, R"({"enabled": true})");
  // A failed sync does not undo the switch: the reply is still 200, the file says enabled, and the
  // failure is told in registryError.
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(json_of(on)["enabled"]);
  EXPECT_EQ(json_of(on)["port"], gw_port_) << "the port it listens on, not the fixed one";
  EXPECT_EQ(json_of(on)["registryError"], "Could not load your apps (HTTP 500).");
  EXPECT_EQ(testing::slurp(dir() / kSettingsFile), "{\n  \"enabled\": true\n}");
  EXPECT_GE(await_events(events, "gateway.changed", 1), 1u);
  // Polled because the reply may arrive before the listener is bound again.
  EXPECT_TRUE(testing::eventually([&] { return record().running; }));
}

// Leaves out sign_in(), so the clients exist but no account does. The failure is returned to the
// caller and also kept, which is why a later read of the view repeats the same text.
TEST_F(GatewayRoutes, SyncSignedOutFailsAndShowsTheFailure) {
  HttpReply reply = engine("POST", "/engine/v1/gateway/sync", other_);
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(json_of(reply)["error"]["code"], "registry_failed");
  EXPECT_EQ(json_of(reply)["error"]["message"], "Sign in to Tessivar Hub to load your apps.");
  HttpReply view = engine("GET", "/engine/v1/gateway", other_);
  EXPECT_EQ(json_of(view)["registryError"], "Sign in to Tessivar Hub to load your apps.");
  EXPECT_TRUE(json_of(view)["userId"].is_null());
}

TEST_F(GatewayRoutes, DecisionsLiveAsLongAsTheirRequest) {
  sign_in();
  serve_registry(routes_registry(kRoutesUser, {routes_app("notes-1")}));
  ASSERT_EQ(engine("POST", "/engine/v1/gateway/sync", hub_).status, 200);
  const std::string expired = "This request expired. Ask the app to connect again.";

  // An id that was never issued gets the same answer as one that ran out.
  HttpReply unknown = engine("POST", "/engine/v1/gateway/requests/nope", hub_, R"({"allow": true})");
  EXPECT_EQ(unknown.status, 410);
  EXPECT_EQ(json_of(unknown)["error"]["code"], "request_expired");
  EXPECT_EQ(json_of(unknown)["error"]["message"], expired);

  std::string in_time = open_request();
  std::string late = open_request();
  // Both requests were created at kRoutesStart, so their age is now exactly 300,000 ms. That is
  // still in time for a decision; one millisecond more, added below, is not.
  now_ += 300'000;
  // Subscribed after the requests were opened, so that the count below covers the decision alone.
  auto events = runtime::subscribe(engine_->state().events);
  EXPECT_EQ(engine("POST", "/engine/v1/gateway/requests/" + in_time, hub_, R"({"allow": true})").status, 200);
  EXPECT_EQ(await_events(events, "gateway.changed", 1), 1u);
  // A later decision replaces the earlier one while the request is open.
  EXPECT_EQ(engine("POST", "/engine/v1/gateway/requests/" + in_time, hub_, R"({"allow": false})").status, 200);
  // The app had not polled between the two decisions, so it learns the last one, the refusal.
  EXPECT_EQ(json_of(poll(in_time))["error"], "access_denied");
  now_ += 1;
  HttpReply gone = engine("POST", "/engine/v1/gateway/requests/" + late, hub_, R"({"allow": true})");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(json_of(gone)["error"]["message"], expired);
  // The late decision also removed the expired request from the record.
  EXPECT_FALSE(record().requests.contains(late));
}

TEST_F(GatewayRoutes, DisconnectingAnAppEndsItsTokensAndRequests) {
  sign_in();
  store().with([](GatewayRecord& r) {
    // The same app is granted by two accounts, and its token t1 belongs to the other one.
    // Disconnecting removes the grant of the signed-in account alone, but drops tokens and
    // requests by app whatever their account, so t1 goes while the other account's grant stays.
    r.grants[kRoutesUser]["abc"] = Grant{};
    r.grants[kRoutesUser]["kept"] = Grant{};
    r.grants["someone-else"]["abc"] = Grant{};
    r.tokens["t1"] = IssuedToken{"abc", "someone-else", {}, 0};
    r.tokens["t2"] = IssuedToken{"kept", kRoutesUser, {}, 0};
    r.requests["q1"] = ConsentRequest{.client_id = "abc"};
  });
  auto events = runtime::subscribe(engine_->state().events);
  HttpReply reply = engine("DELETE", "/engine/v1/gateway/grants/abc", other_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  GatewayRecord r = record();
  EXPECT_FALSE(r.grants.at(kRoutesUser).contains("abc"));
  EXPECT_TRUE(r.grants.at("someone-else").contains("abc"));
  EXPECT_FALSE(r.tokens.contains("t1"));
  EXPECT_TRUE(r.tokens.contains("t2"));
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(await_events(events, "gateway.changed", 1), 1u);

  // An app never granted: still 200, the file rewritten, the event sent.
  std::filesystem::remove(dir() / kGrantsFile);
  // The file was removed beforehand, so its return shows that a write took place even though no
  // grant was there to delete.
  EXPECT_EQ(engine("DELETE", "/engine/v1/gateway/grants/never", other_).status, 200);
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir() / kGrantsFile); }));
  EXPECT_EQ(await_events(events, "gateway.changed", 1), 1u);
}

// ---- the view's cases, built on a store of their own ---------------------------------

class GatewayViewCases : public ::testing::Test {
 protected:
  // No engine and no listener: the view is built from a record the test fills by hand. The clock
  // is fixed, so ages and day counts come out the same on each run.
  GatewayViewCases() {
    store_.timing.now_ms = [] { return kRoutesStart; };
  }
  GatewayView built() {
    return store_.with([&](GatewayRecord& r) { return build_view(store_, r); });
  }
  // Takes an age instead of a time: created_at is the fixed clock minus age, so 0 is a request
  // made this instant. The strings are moved inside the lambda, which relies on with() running it
  // once.
  void add_request(std::string id, std::string client_id, std::int64_t age) {
    store_.with([&](GatewayRecord& r) {
      r.requests[std::move(id)] =
          ConsentRequest{.client_id = std::move(client_id), .user_code = "ABC-DEF", .created_at = kRoutesStart - age};
    });
  }
  GatewayStore store_{std::nullopt, nullptr};
};

TEST_F(GatewayViewCases, SignedOutListsRequestsWithoutTheirApps) {
  add_request("q", "a", 0);
  // The record holds a registry and a grant, but no user_id. The view therefore leaves out both,
  // and the request stays listed without the app's name.
  store_.with([](GatewayRecord& r) {
    r.registry = routes_registry(kRoutesUser, {routes_app("a")});
    r.grants[kRoutesUser]["a"] = Grant{};
  });
  GatewayView v = built();
  EXPECT_FALSE(v.user_id);
  EXPECT_FALSE(v.registry);
  EXPECT_TRUE(v.grants.empty());
  EXPECT_TRUE(v.public_client_ids.empty());
  ASSERT_EQ(v.pending.size(), 1u);
  EXPECT_FALSE(v.pending[0].name);
  EXPECT_EQ(v.port, 48488u);
}

TEST_F(GatewayViewCases, AnotherAccountsRegistryIsNotShown) {
  add_request("q", "a", 0);
  store_.with([](GatewayRecord& r) {
    r.user_id = kRoutesUser;
    // App "a" is by invitation here, but in a registry of another account. That entry is ignored,
    // so "a" still counts as public and its request shows no name.
    r.registry = routes_registry("someone-else", {routes_app("a", "invite")});
    r.grants[kRoutesUser]["a"] = Grant{};
    r.grants[kRoutesUser]["b"] = Grant{};
  });
  GatewayView v = built();
  EXPECT_FALSE(v.registry);
  EXPECT_FALSE(v.pending.at(0).name);
  EXPECT_EQ(v.public_client_ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(GatewayViewCases, TheOwnRegistryNamesTheAppsAndTheirAccess) {
  add_request("fresh", "A", 299'999);
  // At exactly 300,000 ms the view no longer lists a request, while the decision route still
  // accepts that age.
  add_request("old", "A", 300'000);
  // New enough to be listed, but already decided, so it is no longer pending.
  add_request("denied", "A", 0);
  store_.with([](GatewayRecord& r) {
    r.user_id = kRoutesUser;
    r.registry = routes_registry(kRoutesUser, {routes_app("A"), routes_app("B", "invite")});
    r.requests.at("denied").decision = Decision::kDenied;
    // B is left out of the public ids because the registry marks it "invite". C is granted but not
    // in the registry, and counts as public.
    for (const char* id : {"A", "B", "C"}) r.grants[kRoutesUser][id] = Grant{};
    Grant& used = r.grants[kRoutesUser]["A"];
    // 86,400,000 ms is one day, so the 12 belongs to yesterday and is shown as 0. B's count
    // carries today's date and is shown as it is.
    used.day = day_text(kRoutesStart - 86'400'000);
    used.requests_today = 12;
    r.grants[kRoutesUser]["B"].day = day_text(kRoutesStart);
    r.grants[kRoutesUser]["B"].requests_today = 4;
  });
  GatewayView v = built();
  ASSERT_TRUE(v.registry);
  EXPECT_EQ(v.public_client_ids, (std::vector<std::string>{"A", "C"}));
  ASSERT_EQ(v.pending.size(), 1u);
  EXPECT_EQ(v.pending[0].request_id, "fresh");
  EXPECT_EQ(v.pending[0].name, "Notes");
  EXPECT_FALSE(v.pending[0].publisher);
  // Comes to kRoutesStart + 1: the request has one millisecond left.
  EXPECT_EQ(v.pending[0].expires_at, kRoutesStart - 299'999 + 300'000);
  ASSERT_EQ(v.grants.size(), 3u);
  EXPECT_EQ(v.grants[0].requests_today, 0u);  // used only yesterday
  EXPECT_EQ(v.grants[1].requests_today, 4u);
}

TEST_F(GatewayViewCases, RunningNeedsNoErrorAndTheTextKeepsTheKeyOrder) {
  // A record can hold running and an error together. The view then reports running as false, and
  // true again once the error is reset further down.
  store_.with([](GatewayRecord& r) {
    r.running = true;
    r.error = "Local API stopped: gone";
  });
  // Cleared before the view is built, so that a key inherited from the environment cannot affect
  // the expected text.
  ScopedEnv no_key("TESSIVAR_TEST_REGISTRY_KEY", nullptr);
  GatewayView v = built();
  EXPECT_FALSE(v.running);
  // The whole text is compared, so reordering fields breaks this on purpose. Missing values are
  // written as null and empty lists as [], not left out.
  EXPECT_EQ(write_view(v),
            R"({"enabled":false,"running":false,"port":48488,"error":"Local API stopped: gone","userId":null,)"
            R"("registry":null,"registryError":null,"grants":[],"pending":[],"publicClientIds":[],"signed":false})");
  store_.with([](GatewayRecord& r) {
    r.error.reset();
    r.user_id = kRoutesUser;
    // Filled by position: the 5 comes out as allowedAt and the empty optional as a null
    // lastUsedAt. Reordering the fields of Grant would change what this sets.
    r.grants[kRoutesUser]["a"] = Grant{{"chat"}, 5, std::nullopt, "", 0, {}};
  });
  std::string text = write_view(built());
  EXPECT_NE(text.find(R"("running":true)"), std::string::npos);
  EXPECT_NE(
      text.find(R"("grants":[{"clientId":"a","scopes":["chat"],"allowedAt":5,"lastUsedAt":null,"requestsToday":0}])"),
      std::string::npos);
}

}  // namespace
}  // namespace tessivar::gateway
