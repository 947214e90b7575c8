// The account and connected apps pages in the hub's own window (WebKitGTK
// under a virtual display) against the real engine: the hub's
// --screen=connected opens the Connected apps tab, the Account tab shows the
// signed-out card with its sign-in live, and both are kept as screenshots.
#include "window_rig.hpp"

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

}  // namespace
}  // namespace tessivar::testing
