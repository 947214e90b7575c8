// The gateway link task on a test engine's state, with its own tick and
// clock: following the account, the periodic and the asked-for registry
// refresh, the hub opened for consent, and the held-for-apps flag.
#include "api/app_state.hpp"
#include "base/programs.hpp"
#include "doubles/identity_double.hpp"
#include "gateway/state.hpp"
#include "gateway_link/link.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "phone_link/state.hpp"
#include "platform/spawn.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/task.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tessivar::gateway_link {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayRecord;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestEngine;
using testing::TestEngineOptions;

// Runs the link task on a test engine whose sign-in and backend are local doubles, and watches
// what it does to the gateway store, the backend, the log and the lifecycle flag. A test prepares
// what must exist beforehand, calls start_link, and then changes the store, moves clock_ or
// publishes events. The task works alongside the test, so results are awaited with eventually,
// while ticks leaves time for something that must not happen. TearDown ends the task before the
// members it reads are destroyed.
constexpr const char* kLinkClientId = "test-client";
constexpr const char* kLinkUser = "auth0|user-1";

void write_program(const std::filesystem::path& file, const std::string& text) {
  testing::put(file, text);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

class GatewayLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kLinkClientId);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
  }
  void TearDown() override {
    // The task's clock reads clock_ through this fixture, so the task has to be finished, not only
    // told to stop, before the members go.
    task_.abort();
    eventually([&] { return task_.finished(); });
  }

  void start_link() {
    LinkTiming timing;
    timing.tick = 20ms;
    // clock_ counts seconds and is atomic because the task reads it while a test moves it.
    timing.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_.load())); };
    timing.self = programs_.path() / "engine";
    task_ = runtime::spawn_abortable(engine_->executor(), run(engine_->state_handle(), timing), "gateway link");
    // Events published before the task subscribes are not its to see.
    ASSERT_TRUE(eventually([&] { return runtime::listened(engine_->state().events); }));
  }
  gateway::GatewayStore& store() { return *engine_->state().gateway; }
  GatewayRecord record() { return store().copy(); }
  std::size_t refreshes() { return backend_.received_under("/apps/registry").size(); }
  void enable() {
    store().with([](GatewayRecord& r) { r.enabled = true; });
  }
  // A few ticks have passed.
  void ticks() { std::this_thread::sleep_for(150ms); }
  std::string log() { return testing::slurp(paths::logs_dir() / "engine.log"); }

  doubles::IdentityDouble identity_{kLinkClientId};
  doubles::BackendDouble backend_;
  // Set after the identity double exists, whose CA file it names, and before SetUp builds the
  // engine that has to trust it.
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  TempDir programs_;
  // Entries of installed programs are read below this directory, so these tests do not depend on a
  // hub installed on the machine.
  ScopedEnv data_home_{"XDG_DATA_HOME", (programs_.path() / "share").c_str()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_;
  std::atomic<long long> clock_{1'000'000};
  runtime::TaskHandle task_;
};

TEST_F(GatewayLink, FollowsTheAccountAndRefreshesOnItsInterval) {
  testing::sign_in(*engine_, hub_);
  enable();
  // State present before the account is known: the task drops open requests and tokens with the
  // change of account but keeps grants, which are filed per user.
  store().with([](GatewayRecord& r) {
    r.requests["r"].client_id = "a";
    r.tokens["t"].client_id = "a";
    r.grants[kLinkUser]["a"] = gateway::Grant{};
  });
  auto events = runtime::subscribe(engine_->state().events);
  start_link();
  // The first tick takes the account as a change and refreshes at once.
  ASSERT_TRUE(eventually([&] { return refreshes() == 1; }));
  // The double has only just received the request, so the account must be recorded and the old
  // state dropped before the fetch begins.
  EXPECT_EQ(record().user_id, kLinkUser);
  EXPECT_TRUE(record().requests.empty());
  EXPECT_TRUE(record().tokens.empty());
  EXPECT_EQ(record().grants.size(), 1u);
  EXPECT_FALSE(testing::events_of(events, "gateway.changed").empty());

  // The interval is 21,600 seconds, six hours: one second short of it brings no request, and the
  // next second does.
  clock_ += 21'599;
  ticks();
  EXPECT_EQ(refreshes(), 1u);
  clock_ += 1;
  ASSERT_TRUE(eventually([&] { return refreshes() == 2; }));

  // Another account: what it held open goes, and the registry is fetched anew.
  store().with([](GatewayRecord& r) {
    // The signed-in account stays the same; the record alone is made to disagree, and as clock_
    // stands still the third fetch comes from that change and not from the interval.
    r.user_id = "auth0|before";
    r.tokens["t2"].client_id = "a";
  });
  ASSERT_TRUE(eventually([&] { return refreshes() == 3; }));
  EXPECT_EQ(record().user_id, kLinkUser);
  EXPECT_TRUE(record().tokens.empty());
}

TEST_F(GatewayLink, OffItRefreshesOnlyWhenAnAppIsLookedUp) {
  testing::sign_in(*engine_, hub_);
  start_link();
  ASSERT_TRUE(eventually([&] { return record().user_id.has_value(); }));
  ticks();
  EXPECT_EQ(refreshes(), 0u);

  // A clientId that is not a string and data that is not an object are ignored, so only the third
  // event leads to a fetch.
  runtime::publish(engine_->state().events, "gateway.lookup", {{"clientId", 5}});
  runtime::publish(engine_->state().events, "gateway.lookup", "x");
  runtime::publish(engine_->state().events, "gateway.lookup", {{"clientId", "new-app"}});
  ASSERT_TRUE(eventually([&] { return refreshes() == 1; }));
  EXPECT_EQ(backend_.received_under("/apps/registry").back().target, "/apps/registry?public=new-app");
  // The double's "{}" is no envelope: the failure is kept for the view.
  EXPECT_TRUE(eventually([&] { return record().registry_error.has_value(); }));
  EXPECT_TRUE(record().registry_error->starts_with("Could not read your apps: ")) << *record().registry_error;
  ticks();
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(GatewayLink, ConsentOpensTheHubOnItsScreen) {
  // Beside the engine's program first, then the installed one, which wins.
  auto argv = programs_.path() / "argv";
  // Both scripts append their name and arguments to one file, which then tells which hub was
  // started, in what order and on which screen.
  write_program(programs_.path() / programs::kHub, "#!/bin/sh\necho \"beside $*\" >> " + argv.string() + "\n");
  auto installed = programs_.path() / "installed";
  write_program(installed / programs::kHub, "#!/bin/sh\necho \"installed $*\" >> " + argv.string() + "\n");
  start_link();

  runtime::publish(engine_->state().events, "gateway.consent", nlohmann::json::object());
  ASSERT_TRUE(eventually([&] { return testing::slurp(argv) == "beside --screen=connected\n"; }));

  // The entry appears while the task is already running, so the hub has to be looked up again at
  // each consent for the installed one to win.
  testing::put(programs_.path() / "share" / "tessivar" / "installed" / (std::string(programs::kHubEntry) + ".json"),
               nlohmann::json{{"InstallLocation", installed.string()}}.dump());
  runtime::publish(engine_->state().events, "phone.consent", nlohmann::json::object());
  runtime::publish(engine_->state().events, "gateway.changed", nlohmann::json::object());
  ASSERT_TRUE(
      eventually([&] { return testing::slurp(argv) == "beside --screen=connected\ninstalled --screen=settings\n"; }));
}

TEST_F(GatewayLink, ConsentWithoutAHubIsLogged) {
  start_link();
  runtime::publish(engine_->state().events, "gateway.consent", nlohmann::json::object());
  EXPECT_TRUE(eventually([&] {
    return log().find("gateway: a consent request is waiting but the Hub is not installed") != std::string::npos;
  }));
}

TEST_F(GatewayLink, HeldForAppsWhileAHubRunsAndAReasonHolds) {
  auto hub = programs_.path() / "bin" / programs::kHub;
  std::filesystem::create_directories(hub.parent_path());
  // A copied binary runs under the hub's own file name, whereas a script would run as its
  // interpreter.
  std::filesystem::copy_file("/bin/sleep", hub);
  std::filesystem::permissions(hub, std::filesystem::perms::owner_all);
  process::SpawnOptions options;
  options.program = hub;
  options.args = {"30"};
  auto child = process::spawn(options);
  ASSERT_TRUE(child);
  // Declared after child, so it kills the process on every way out of the test, a failed ASSERT
  // included.
  struct Ender {
    process::Child& child;
    ~Ender() { child.kill(); }
  } ender{*child};
  testing::sign_in(*engine_, hub_);
  start_link();
  runtime::Lifecycle& lifecycle = *engine_->state().lifecycle;

  struct Case {
    const char* reason;
    std::function<void(bool)> set;
  };
  const Case cases[] = {
      {"gateway on with an app allowed",
       [&](bool on) {
         store().with([&](GatewayRecord& r) {
           r.enabled = on;
           // Switching off leaves the grant in place, so a grant alone must not hold the engine,
           // and the next case starts with the phone link as its only reason.
           if (on) r.grants[kLinkUser]["a"] = gateway::Grant{};
         });
       }},
      {"phone link on",
       [&](bool on) { engine_->state().phone->settings.with([&](phone_link::Settings& s) { s.enabled = on; }); }},
  };
  ticks();
  EXPECT_FALSE(lifecycle.held_for_apps());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    c.set(true);
    EXPECT_TRUE(eventually([&] { return lifecycle.held_for_apps(); }));
    c.set(false);
    EXPECT_TRUE(eventually([&] { return !lifecycle.held_for_apps(); }));
  }
  // Whether a reason without a hub holds nothing is not asked here: the
  // process list is the machine's, where other tests' hubs may run.
}

}  // namespace
}  // namespace tessivar::gateway_link
