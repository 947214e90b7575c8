// The account and connected apps pages in the hub's own window (WebKitGTK
// under a virtual display) against the real engine: the hub's
// --screen=connected opens the Connected apps tab, the Account tab shows the
// signed-out card with its sign-in live, and both are kept as screenshots;
// signed in at the identity double, the plan the engine read from the
// backend double shows under the account button.
#include "doubles/identity_double.hpp"
#include "window_rig.hpp"

#include <regex>

namespace tessivar::testing {
namespace {

TEST_F(HubWindowTest, TheConnectedAppsAndAccountPagesInTheHubsWindow) {
  Started hub = start_hub({"--screen=connected"});
  ASSERT_TRUE(engine_listens());
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  auto shows = [&](const std::string& text) {
    return js("return document.querySelector('.hub-settings-page')?.textContent.includes(" +
              nlohmann::json(text).dump() + ") ?? false") == nlohmann::json{{"ok", true}, {"value", true}};
  };
  // The engine's gateway is off until the user switches it on.
  EXPECT_TRUE(eventually([&] { return shows("Off. Apps cannot reach your model."); }, 60s));
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-connected.png")) &&
               *colours > 200;
      },
      30s))
      << shot_note;

  ASSERT_EQ(js("[...document.querySelectorAll('.hub-settings-tab')].find((t) => t.textContent === 'Account').click(); "
               "return 1"),
            (nlohmann::json{{"ok", true}, {"value", 1}}));
  EXPECT_TRUE(eventually([&] { return shows("One sign-in for every app."); }, 30s));
  // The card's button and the sidebar's both wait for nothing but a press.
  EXPECT_TRUE(eventually(
      [&] {
        return js("return [...document.querySelectorAll('.hub-settings-page button, .account-button')]"
                  ".filter((b) => b.textContent.startsWith('Sign in')).map((b) => b.disabled)") ==
               nlohmann::json{{"ok", true}, {"value", {false, false}}};
      },
      30s));
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-account.png")) && *colours > 200;
      },
      30s))
      << shot_note;
}

TEST_F(HubWindowTest, ThePlanTheEngineReadShowsUnderTheAccountButton) {
  doubles::IdentityDouble identity_double{"test-client"};
  ASSERT_TRUE(identity_double.ok()) << "openssl could not make the test CA";
  doubles::BackendDouble backend_double;
  // The hub hands its environment to the engine it starts.
  ScopedEnv ca{"CURL_CA_BUNDLE", identity_double.ca_file().string()};
  ScopedEnv domain{"TESSIVAR_AUTH0_DOMAIN", identity_double.domain()};
  ScopedEnv client{"TESSIVAR_AUTH0_CLIENT_ID", "test-client"};
  ScopedEnv backend_url{"TESSIVAR_BACKEND_URL", backend_double.url()};
  Started hub = start_hub({});
  ASSERT_TRUE(engine_listens());
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  auto button = [&] { return js("return document.querySelector('.account-button')?.textContent ?? ''"); };
  ASSERT_TRUE(eventually(
      [&] {
        return answers_true(js("return document.querySelector('.account-button')?.textContent.startsWith('Sign in')"));
      },
      60s))
      << button().value_or(nullptr);

  // The page reads the account before it opens its event stream: the
  // sign-in's events reach it once that stream is open.
  const std::string secret = hub_secret();
  ASSERT_TRUE(eventually(
      [&] {
        auto status = json::parse(call(port, {"GET", "/engine/v1/status", secret, {}, {}, {}}).body);
        return status && status->is_object() && status->value("connections", 0) >= 1;
      },
      30s));

  // The browser's part of the sign-in, as the identity service sends it back.
  auto started = call(port, {"POST", "/engine/v1/account/sign-in", secret, {}, {}, {}});
  std::smatch state;
  ASSERT_TRUE(std::regex_search(started.body, state, std::regex("state=([0-9a-f]{64})"))) << started.body;
  auto landed = call(port, {"GET", "/engine/v1/auth/callback?code=c&state=" + state[1].str(), {}, {}, {}, {}});
  ASSERT_EQ(landed.status, 200);
  ASSERT_FALSE(backend_double.received("/account").empty()) << "the plan is read with the sign-in";

  // The badge's initials, the first name, and the plan's line.
  EXPECT_TRUE(eventually(
      [&] {
        return button() == nlohmann::json{{"ok", true}, {"value", "ALAdaPro"}};
      },
      30s))
      << button().value_or(nullptr);
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-account-plan.png")) &&
               *colours > 200;
      },
      30s))
      << shot_note;
}

}  // namespace
}  // namespace tessivar::testing
