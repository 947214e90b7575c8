// The All apps and GPU screens in the hub's own window (WebKitGTK under a
// virtual display) against the real engine the hub starts: each screen
// drawn, and a screenshot of each kept in the build tree.
#include "window_rig.hpp"

namespace tessivar::testing {
namespace {

bool answers_true(const std::optional<nlohmann::json>& answer) {
  return answer == nlohmann::json{{"ok", true}, {"value", true}};
}

TEST_F(HubWindowTest, TheAllAppsAndGpuScreensDrawInTheWindow) {
  Started hub = start_hub({"--screen=home"});
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  // The cards, and the engine ready in the sidebar.
  ASSERT_TRUE(eventually(
      [&] {
        return answers_true(js("return document.querySelectorAll('.home-card').length === 7 &&"
                               " document.querySelector('.engine-status-line')?.textContent === 'Engine awake'"));
      },
      60s))
      << js("return document.body.innerText.slice(0, 400)")->dump();
  std::optional<std::size_t> colours;
  const fs::path apps = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-all-apps.png";
  // The view repaints after the page: the shot waits for Quodex's card
  // (its colour under the grain), drawn once its entry has ended.
  constexpr std::uint32_t kQuodex = 0xffb547;
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(apps)) && *colours > 200 && last_shot_has(kQuodex); }, 30s)) << shot_note;

  // The sidebar's block opens the GPU screen.
  ASSERT_TRUE(answers_true(js("document.querySelector('.engine-status-open').click(); return true")));
  ASSERT_TRUE(eventually([&] { return answers_true(js("return document.querySelector('.gpu-block') !== null")); }, 30s));
  EXPECT_TRUE(answers_true(js("return document.body.innerText.includes('Free for whoever asks next')")));
  const fs::path gpu = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-gpu.png";
  // The shot waits for the GPU intro's blue-tinted panel (dark theme), open
  // on a first visit.
  constexpr std::uint32_t kGpuIntro = 0x141823;
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(gpu)) && *colours > 200 && last_shot_has(kGpuIntro); }, 30s)) << shot_note;
}

}  // namespace
}  // namespace tessivar::testing
