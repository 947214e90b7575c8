// The app registry's sync against the backend double after a real sign-in:
// the ids it sends, its failures (each leaving the registry in force), the
// prune of apps that left, the stored copy, and the public client ids.
#include "api/app_state.hpp"
#include "doubles/identity_double.hpp"
#include "doubles/signer.hpp"
#include "gateway/registry.hpp"
#include "gateway/state.hpp"
#include "gateway_link/sync.hpp"
#include "json/instances.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tessivar::gateway_link {
namespace {

using doubles::BackendAnswer;
using gateway::GatewayRecord;
using gateway::Registry;
using gateway::RegistryApp;
using testing::ScopedEnv;
using testing::TestEngine;
using testing::TestEngineOptions;

// The identity double and the engine's auth settings are given this same id.
constexpr const char* kSyncClientId = "test-client";
constexpr const char* kSyncUser = "auth0|user-1";

RegistryApp app(std::string client_id, std::string access = "public") {
  RegistryApp a;
  a.client_id = std::move(client_id);
  a.name = "App " + a.client_id;
  a.type = "desktop";
  a.access = std::move(access);
  return a;
}

// Builds a registry that passes on version and date: 1 is the supported version, and the expiry,
// in milliseconds since the epoch, falls in the year 2096. A test then varies only the user or the
// apps.
Registry registry(std::string user, std::vector<RegistryApp> apps) {
  Registry r;
  r.v = 1;
  r.user_id = std::move(user);
  r.expires_at = 4'000'000'000'000;
  r.apps = std::move(apps);
  return r;
}

class GatewaySync : public ::testing::Test {
 protected:
  // The engine is built here and not as a plain member, because its auth settings are made from
  // the two doubles, which must exist first.
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kSyncClientId);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
  }

  gateway::GatewayStore& store() { return *engine_->state().gateway; }
  // A copy taken at the time of the call; call it again after a sync to see the change.
  GatewayRecord record() { return store().copy(); }

  // The backend's next answers: a registry signed with the test's key.
  void answer(const Registry& r, const std::string& target = "/apps/registry") {
    // Written out once and used both for signing and in the envelope. The signature covers these
    // exact bytes, so the two must not be produced separately.
    std::string payload = gateway::write_registry(r);
    gateway::SignedRegistry envelope{payload, signer_.sig(payload)};
    backend_.set_answer("GET", target, BackendAnswer{200, json::write_compact(envelope)});
  }

  // Runs the sync on the engine's executor and waits for its result. The helper coroutine captures
  // nothing and takes its inputs as parameters, so they live in the coroutine itself and not in
  // the lambda. The leading `*` removes the optional that the helper wraps around the result.
  Status<std::string> sync(std::vector<std::string> extra = {}) {
    auto held = [](api::AppState& s,
                   std::vector<std::string> e) -> boost::asio::awaitable<std::optional<Status<std::string>>> {
      co_return co_await sync_registry(s, std::move(e));
    };
    return *testing::run_on(engine_->executor(), held(engine_->state(), std::move(extra)));
  }
  // Path and query of the latest registry request, or an empty string if none was received.
  std::string last_target() {
    auto got = backend_.received_under("/apps/registry");
    return got.empty() ? std::string() : got.back().target;
  }
  void grant(std::vector<std::string> ids) {
    store().with([&](GatewayRecord& r) {
      for (auto& id : ids) r.grants[kSyncUser][id] = gateway::Grant{};
    });
  }
  // The record's `user_id` is set by hand after the sign-in. The public ids are looked up under
  // that user, so without it no grant would be sent.
  void sign_in() {
    testing::sign_in(*engine_, hub_);
    store().with([](GatewayRecord& r) { r.user_id = kSyncUser; });
  }

  // The order of these members matters, as they are built from top to bottom: `key_` needs
  // `signer_`, and `ca_` needs the file made by `identity_`. They are destroyed in reverse, so the
  // engine goes while the doubles and both environment variables are still in place.
  testing::Signer signer_{std::string(gateway::registry_label())};
  ScopedEnv key_{"TESSIVAR_TEST_REGISTRY_KEY", signer_.key_text().c_str()};
  doubles::IdentityDouble identity_{kSyncClientId};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_;
};

TEST_F(GatewaySync, SignedOutSendsNothing) {
  auto synced = sync();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), "Sign in to Tessivar Hub to load your apps.");
  // The refusal comes before any request, not from the backend's answer.
  EXPECT_TRUE(last_target().empty());
}

TEST_F(GatewaySync, SendsTheSortedPublicIdsAndTheExtrasEncoded) {
  sign_in();
  answer(registry(kSyncUser, {}));
  ASSERT_TRUE(sync());
  // With no grants and no extras the query is left out altogether, not sent as an empty `public=`.
  EXPECT_EQ(last_target(), "/apps/registry");
  auto sent = backend_.received_under("/apps/registry").back();
  EXPECT_TRUE(sent.header("authorization").starts_with("Bearer "));

  // Only what is sent counts below; the double answers these addresses "{}".
  grant({"b", "a"});
  (void)sync({"b", "c"});
  // "b" is both granted and passed as an extra, yet is sent once; the merged list is sorted.
  EXPECT_EQ(last_target(), "/apps/registry?public=a,b,c");

  (void)sync({"a&b=1", "c,d#e", "f%g\nh"});
  // A comma inside an id becomes %2C while the commas between ids stay bare, so the list can still
  // be split. The order follows the ids: "a" comes before "a&b=1", which comes before "b".
  EXPECT_EQ(last_target(), "/apps/registry?public=a,a%26b%3D1,b,c%2Cd%23e,f%25g%0Ah");

  std::vector<std::string> many;
  // Numbers below 10 get a leading zero, so sorting as text gives the same order as counting:
  // id-00 to id-59.
  for (int i = 0; i < 60; ++i) many.push_back("id-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  std::shuffle(many.begin(), many.end(), std::mt19937(7));
  // The earlier grants "a" and "b" would sort ahead of these and take two of the places.
  store().with([](GatewayRecord& r) { r.grants.clear(); });
  (void)sync(many);
  std::string expected = "/apps/registry?public=";
  // Of 60 shuffled ids, id-00 to id-49 are sent. The list is thus sorted before it is cut at 50;
  // cutting first would keep a random choice.
  for (int i = 0; i < 50; ++i) expected += (i ? "," : "") + std::string(i < 10 ? "id-0" : "id-") + std::to_string(i);
  EXPECT_EQ(last_target(), expected);
}

TEST_F(GatewaySync, FailuresLeaveTheRegistryInForce) {
  sign_in();
  Registry old = registry(kSyncUser, {app("kept")});
  store().with([&](GatewayRecord& r) { r.registry = old; });
  // Signed with the right key, so the signature check passes and only the comparison of accounts
  // can refuse it.
  std::string other_payload = gateway::write_registry(registry("auth0|someone-else", {}));
  struct Case {
    BackendAnswer answer;
    std::string message;  // a prefix
  };
  // The order counts for the check after the loop. The unsigned envelope comes second to last and
  // leaves its message in the record; the registry of another account comes last and must not
  // overwrite it.
  const Case cases[] = {
      {{401, "{}"}, "Sign in again to refresh your apps."},
      {{500, "{}"}, "Could not load your apps (HTTP 500)."},
      {{200, "not json"}, "Could not read your apps: "},
      {{200, R"({"payload": 1})"}, "Could not read your apps: "},
      {{200, R"({"payload": "{}"})"}, "The app registry is not signed."},
      {{200, json::write_compact(gateway::SignedRegistry{other_payload, signer_.sig(other_payload)})},
       "The app registry belongs to another account."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    backend_.set_answer("GET", "/apps/registry", c.answer);
    auto synced = sync();
    ASSERT_FALSE(synced);
    EXPECT_TRUE(synced.error().starts_with(c.message)) << synced.error();
    // Compares the whole registry after every failure, so a partial change would show up too.
    EXPECT_EQ(record().registry, old);
  }
  // Only a failed check is kept by the sync itself.
  EXPECT_EQ(record().registry_error, "The app registry is not signed.");
}

TEST_F(GatewaySync, ANewRegistryPrunesTheAppsThatLeftAndIsStored) {
  sign_in();
  store().with([](GatewayRecord& r) {
    // Left over from an earlier attempt; a sync that succeeds must clear it.
    r.registry_error = "old failure";
    r.requests["r-kept"].client_id = "kept";
    r.requests["r-gone"].client_id = "gone";
    r.tokens["t-kept"].client_id = "kept";
    r.tokens["t-gone"].client_id = "gone";
  });
  // Subscribed before the sync, so the event it publishes cannot be missed.
  auto events = runtime::subscribe(engine_->state().events);
  Registry fresh = registry(kSyncUser, {app("kept")});
  answer(fresh);
  ASSERT_TRUE(sync());

  GatewayRecord r = record();
  EXPECT_EQ(r.registry, fresh);
  EXPECT_FALSE(r.registry_error);
  EXPECT_TRUE(r.requests.contains("r-kept"));
  EXPECT_FALSE(r.requests.contains("r-gone"));
  EXPECT_TRUE(r.tokens.contains("t-kept"));
  EXPECT_FALSE(r.tokens.contains("t-gone"));
  // One event for the whole change, although a request, a token and the registry all changed.
  EXPECT_EQ(testing::events_of(events, "gateway.changed").size(), 1u);

  // The stored copy loads at the next start as the envelope that came.
  auto folder = gateway::folder(paths::home_root());
  auto stored = json::read<gateway::SignedRegistry>(testing::slurp(folder / gateway::kRegistryFile));
  ASSERT_TRUE(stored);
  // Reads the stored file through the same check a start uses. It passes only if the payload was
  // stored with the bytes that were signed, not written out anew.
  EXPECT_EQ(gateway::load_registry(*stored, gateway::registry_key()).value(), fresh);
  EXPECT_FALSE(std::filesystem::exists(folder / "registry.tmp"));
}

TEST_F(GatewaySync, AFailedWriteDoesNotFailTheSync) {
  sign_in();
  auto folder = gateway::folder(paths::home_root());
  // A directory under the temporary file's name makes the write fail. The new registry must still
  // take effect in memory, with no file left under the final name.
  std::filesystem::create_directories(folder / "registry.tmp");
  Registry fresh = registry(kSyncUser, {app("a")});
  answer(fresh);
  ASSERT_TRUE(sync());
  EXPECT_EQ(record().registry, fresh);
  EXPECT_FALSE(std::filesystem::exists(folder / gateway::kRegistryFile));
}

TEST(GatewayPublicIds, GrantedIdsLessThoseTheOwnRegistryDoesNotListAsPublic) {
  GatewayRecord r;
  EXPECT_TRUE(public_client_ids(r).empty());
  r.user_id = kSyncUser;
  for (const char* id : {"A", "B", "C"}) r.grants[kSyncUser][id] = gateway::Grant{};
  r.grants["someone-else"]["D"] = gateway::Grant{};
  EXPECT_EQ(public_client_ids(r), (std::vector<std::string>{"A", "B", "C"}));

  // A is listed as public and stays, B is listed as "invite" and drops out, and C stays although
  // it isn't listed: only an entry that says otherwise removes a granted id.
  r.registry = registry(kSyncUser, {app("A"), app("B", "invite")});
  EXPECT_EQ(public_client_ids(r), (std::vector<std::string>{"A", "C"}));
  // Another account's registry says nothing about this user's apps.
  r.registry->user_id = "someone-else";
  EXPECT_EQ(public_client_ids(r), (std::vector<std::string>{"A", "B", "C"}));
  // Grants are kept per user, so with no user there is nothing to look under, even though the
  // grants are still there.
  r.user_id.reset();
  EXPECT_TRUE(public_client_ids(r).empty());
}

}  // namespace
}  // namespace tessivar::gateway_link
