// The All apps, GPU, Models, Local AI, Engine and Storage screens in the
// hub's own window (WebKitGTK under a virtual display) against the real
// engine the hub starts: each screen drawn, and screenshots kept in the
// build tree (the last four in both themes).
#include "window_rig.hpp"

namespace tessivar::testing {
namespace {

TEST_F(HubWindowTest, TheAllAppsAndGpuScreensDrawInTheWindow) {
  Started hub = start_hub({"--screen=home"});
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  // The cards, and the engine ready in the sidebar.
  ASSERT_TRUE(eventually(
      [&] {
        return answers_true(
            js("return document.querySelectorAll('.home-card').length === 7 &&"
               " document.querySelector('.engine-status-line')?.textContent === 'Engine awake'"));
      },
      60s))
      << js("return document.body.innerText.slice(0, 400)")->dump();
  std::optional<std::size_t> colours;
  const fs::path apps = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-all-apps.png";
  // The view repaints after the page: the shot waits for Quodex's card,
  // drawn once its entry has ended. Its amber under the grain is looked for
  // inside the card's own box: the sidebar's logo and icon hold the same
  // colour, so a shot of an empty page would show it too.
  const std::optional<nlohmann::json> box =
      js("const r = document.querySelector('.home-card').getBoundingClientRect();"
         " return [r.x + r.width / 3, r.y + r.height / 3, r.width / 3, r.height / 3].map(Math.round)");
  ASSERT_TRUE(box && box->value("ok", false) && (*box)["value"].is_array() && (*box)["value"].size() == 4)
      << (box ? box->dump() : "no answer");
  const nlohmann::json& at = (*box)["value"];
  const std::array<long, 4> card{at[0].get<long>(), at[1].get<long>(), at[2].get<long>(), at[3].get<long>()};
  const auto amber = [](std::uint32_t c) {
    const int r = static_cast<int>(c >> 16 & 0xff), g = static_cast<int>(c >> 8 & 0xff), b = static_cast<int>(c & 0xff);
    return r > 0x60 && r > g && g > b + 0x20;
  };
  std::optional<double> share;
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(apps)) && *colours > 200 && (share = last_shot_share(card, amber)) && *share > 0.5;
      },
      30s))
      << shot_note << ", amber share " << (share ? std::to_string(*share) : std::string("none"));

  // The sidebar's block opens the GPU screen.
  ASSERT_TRUE(answers_true(js("document.querySelector('.engine-status-open').click(); return true")));
  ASSERT_TRUE(
      eventually([&] { return answers_true(js("return document.querySelector('.gpu-block') !== null")); }, 30s));
  EXPECT_TRUE(answers_true(js("return document.body.innerText.includes('Free for whoever asks next')")));
  const fs::path gpu = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-gpu.png";
  // The shot waits for the GPU intro's blue-tinted panel (dark theme), open
  // on a first visit.
  constexpr std::uint32_t kGpuIntro = 0x141823;
  EXPECT_TRUE(
      eventually([&] { return (colours = screenshot(gpu)) && *colours > 200 && last_shot_has(kGpuIntro); }, 30s))
      << shot_note;
}

TEST_F(HubWindowTest, TheModelsLocalAiEngineAndStorageScreensDrawInBothThemes) {
  Started hub = start_hub({"--screen=models"});
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  const auto shows = [&](const std::string& text) {
    return answers_true(js("return document.querySelector('.hub-settings-page, .hub-column')?.innerText.includes(" +
                           nlohmann::json(text).dump() + ") === true"));
  };
  // Each screen, the element that leads there from the one before (found
  // and clicked once it is drawn), and a text it shows once the engine answered.
  const struct {
    std::string name;
    std::string selector;
    std::string label;
    std::string text;
  } screens[] = {
      {"models", "", "", "Set up local models"},
      {"local", ".hub-nav-entry", "Local AI", "Model runtime"},
      {"storage", ".hub-column button", "Change", " used"},
      {"engine", ".hub-settings-tab", "Engine", "Tessivar Hub"},
  };
  for (const auto& screen : screens) {
    if (!screen.selector.empty()) {
      const std::string click = "const e = [...document.querySelectorAll(" + nlohmann::json(screen.selector).dump() +
                                ")].find((x) => x.textContent.trim().startsWith(" +
                                nlohmann::json(screen.label).dump() + ")); e?.click(); return e !== undefined";
      ASSERT_TRUE(eventually([&] { return answers_true(js(click)); }, 30s)) << screen.name;
    }
    ASSERT_TRUE(eventually([&] { return shows(screen.text); }, 60s))
        << screen.name << ": " << js("return document.body.innerText.slice(0, 600)")->dump();
    for (const std::string theme : {"dark", "light"}) {
      ASSERT_TRUE(js("localStorage.setItem('tessivar.theme', '" + theme +
                     "'); window.dispatchEvent(new CustomEvent('tessivar:appearance')); return 1"));
      const nlohmann::json drawn = {{"ok", true}, {"value", theme}};
      ASSERT_TRUE(eventually([&] { return js("return document.documentElement.dataset.theme") == drawn; }, 10s));
      const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / ("hub-" + screen.name + "-" + theme + ".png");
      std::optional<std::size_t> colours;
      // The view repaints a moment after the page: the shot waits for the theme's canvas colour.
      const std::uint32_t canvas = theme == "dark" ? 0x0e0e0d : 0xf7f6f3;
      EXPECT_TRUE(
          eventually([&] { return (colours = screenshot(png)) && *colours > 200 && last_shot_has(canvas); }, 30s))
          << screen.name << " " << theme << ": " << shot_note;
    }
  }
}

}  // namespace
}  // namespace tessivar::testing
