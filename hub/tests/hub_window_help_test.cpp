// Help in the hub's own window (WebKitGTK under a virtual display) against
// the real engine the hub starts: the Help button opens the panel with its
// status card, a question typed on the keyboard signed out and without a
// model gives the sign-in card, F1 closes it, and the panel is kept as
// screenshots in both themes.
#include "window_rig.hpp"

namespace tessivar::testing {
namespace {

TEST_F(HubWindowTest, HelpOpensOnItsButtonAndAnswersOfflineInBothThemes) {
  Started hub = start_hub({});
  ASSERT_TRUE(engine_listens());
  std::optional<unsigned long> id;
  ASSERT_TRUE(eventually([&] { return (id = window(true)).has_value(); }, 60s));
  auto panel_has = [&](const std::string& text) {
    return js("return document.querySelector('.help-panel')?.innerText.includes(" + nlohmann::json(text).dump() +
              ") ?? false") == kTrue;
  };
  // Past the first run's setup (its dialog would cover the window), then live:
  // connected, with the engine's model state read.
  ASSERT_TRUE(
      eventually([&] { return js("return document.querySelector('.composer-input') !== null") == kTrue; }, 60s));
  ASSERT_EQ(js("localStorage.setItem('hub.onboarding.v1', 'done'); window.beforeReload = true; setTimeout(() => "
               "location.reload(), 0); return true"),
            kTrue);
  ASSERT_TRUE(eventually(
      [&] {
        return js("return window.beforeReload === undefined && document.querySelector('.composer-input')?.disabled === "
                  "false &&"
                  " document.querySelector('.setup-flow') === null") == kTrue;
      },
      60s))
      << js("return document.body.innerText.slice(0, 400)")->dump();
  ASSERT_EQ(js("document.querySelector('button.hub-help').click(); return true"), kTrue);
  EXPECT_TRUE(eventually([&] { return panel_has("No AI model yet") && panel_has("Offline: guides only"); }, 30s))
      << js("return document.querySelector('.help-panel')?.innerText ?? 'no panel'")->dump();
  // The input has the focus a moment after opening; the keys go to it.
  ASSERT_TRUE(eventually(
      [&] { return js("return document.activeElement?.classList.contains('help-input') ?? false") == kTrue; },
      10s));
  const std::string window_id = std::to_string(*id);
  auto keys = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"windowfocus", "--sync", window_id});
    auto run = run_tool("xdotool", args, {{"DISPLAY", display->display}});
    return run.status && run.status->success();
  };
  ASSERT_TRUE(keys({"type", "--delay", "20", "What is the Engine?"}));
  ASSERT_TRUE(eventually(
      [&] {
        return js("return document.querySelector('.help-input').value") ==
               nlohmann::json{{"ok", true}, {"value", "What is the Engine?"}};
      },
      10s))
      << js("return [document.querySelector('.help-input').value, document.activeElement?.className, "
            "document.hasFocus()]")
             ->dump();
  ASSERT_TRUE(keys({"key", "Return"}));
  EXPECT_TRUE(eventually([&] { return panel_has("Sign in to ask questions"); }, 30s));

  // The view repaints a moment after the page: the shot waits for the
  // question's bubble (the dark theme's bubble colour) beside the panel's.
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-help-dark.png")) &&
               *colours > 200 && last_shot_has(0x141413) && last_shot_has(0x252524);
      },
      30s))
      << shot_note;
  EXPECT_EQ(js("localStorage.setItem('tessivar.theme', 'light'); window.dispatchEvent(new "
               "CustomEvent('tessivar:appearance')); return true"),
            kTrue);
  EXPECT_TRUE(
      eventually([&] { return js("return document.documentElement.dataset.theme === 'light'") == kTrue; }, 10s));
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-help-light.png")) &&
               *colours > 200 && last_shot_has(0xefeee9);
      },
      30s))
      << shot_note;

  ASSERT_TRUE(keys({"key", "F1"}));
  EXPECT_TRUE(
      eventually([&] { return js("return document.querySelector('.help-panel') === null") == kTrue; }, 10s));
}

}  // namespace
}  // namespace tessivar::testing
