// The first-run setup in the hub's own window (WebKitGTK under a virtual
// display) against the real engine the hub starts: with no setup recorded
// the dialog opens by itself over the window, not closable; its hello and
// choose steps are kept as screenshots in both themes.
#include "window_rig.hpp"

namespace tessivar::testing {
namespace {

TEST_F(HubWindowTest, TheFirstRunSetupOpensByItselfInTheWindow) {
  fs::remove(setup_file());
  Started hub = start_hub({});
  ASSERT_TRUE(engine_listens());
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  const std::string shows_hello =
      "return document.querySelector('[role=\"dialog\"][aria-label=\"Set up Tessivar\"]')?.textContent"
      ".includes(\"Let's set up your AI.\") ?? false";
  ASSERT_TRUE(eventually([&] { return answers_true(js(shows_hello)); }, 60s))
      << js("return document.body.innerText.slice(0, 400)")->dump();
  // Not closable on a first run.
  EXPECT_TRUE(answers_true(
      js("return ![...document.querySelectorAll('.setup-flow button')].some((b) => b.textContent === 'Close')")));

  const struct {
    std::string theme;
    std::uint32_t canvas;
  } themes[] = {{"dark", 0x0e0e0d}, {"light", 0xf7f6f3}};
  for (const auto& t : themes) {
    ASSERT_TRUE(answers_true(js("localStorage.setItem('tessivar.theme', '" + t.theme +
                                "'); window.dispatchEvent(new CustomEvent('tessivar:appearance')); return true")));
    ASSERT_TRUE(eventually(
        [&] { return answers_true(js("return document.documentElement.dataset.theme === '" + t.theme + "'")); }, 10s));
    std::optional<std::size_t> colours;
    const fs::path shot = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / ("hub-window-setup-" + t.theme + ".png");
    // The view paints Tovin's clip a moment after the page, and on a loaded
    // machine its video may not paint at all for a while: the shot waits for
    // the thousands of colours his picture brings, and failing that still
    // needs the theme's canvas and the dialog's antialiased text (a blank or
    // unstyled view has a few dozen colours).
    const bool with_tovin =
        eventually([&] { return (colours = screenshot(shot)) && *colours > 2000 && last_shot_has(t.canvas); }, 30s);
    if (!with_tovin) {
      EXPECT_TRUE(
          eventually([&] { return (colours = screenshot(shot)) && *colours > 300 && last_shot_has(t.canvas); }, 30s))
          << shot_note << ", " << (colours ? *colours : 0) << " colours";
    }
  }

  // "Let's start" goes on to the sign-in step for a signed-out user.
  ASSERT_TRUE(
      answers_true(js("[...document.querySelectorAll('.setup-flow button')].find((b) => "
                      "b.textContent.startsWith(\"Let's start\")).click(); return true")));
  ASSERT_TRUE(eventually(
      [&] { return answers_true(js("return document.body.innerText.includes('One account for every app')")); }, 30s));
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-setup-signin.png")) &&
               *colours > 2000;
      },
      30s))
      << shot_note;
}

}  // namespace
}  // namespace tessivar::testing
