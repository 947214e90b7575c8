// The Agents, Agent tools and the Hub's own settings pages in the hub's
// own window (WebKitGTK under a virtual display) against the real engine
// the hub starts: each page drawn in the dark theme and again after
// General's appearance choice turned the window light, a screenshot of
// each kept in the build tree.
#include "window_rig.hpp"

#include <array>

namespace tessivar::testing {
namespace {

const nlohmann::json kTrue = {{"ok", true}, {"value", true}};

TEST_F(HubWindowTest, TheSettingsPagesDrawInBothThemesInTheWindow) {
  Started hub = start_hub({"--screen=general"});
  ASSERT_TRUE(engine_listens());
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  auto shows = [&](const std::string& text) {
    return js("return document.querySelector('.hub-settings-page')?.textContent.includes(" +
              nlohmann::json(text).dump() + ") ?? false") == kTrue;
  };
  auto open_tab = [&](const std::string& label) {
    return js("const t = [...document.querySelectorAll('.hub-settings-tab')].find((t) => t.firstChild?.textContent "
              "=== " +
              nlohmann::json(label).dump() + "); t?.click(); return t !== undefined") == kTrue;
  };
  // Each page with a text that only its read data or its own layout brings.
  const std::vector<std::array<std::string, 3>> pages = {
      {"General", "Run setup again", "general"},
      {"Agents", "Each app works with", "agents"},
      {"Agent tools", "servers, checked against their makers", "tools"},
      {"Notifications", "Send a test", "notifications"},
      {"Privacy", "Open source licenses", "privacy"},
      {"Phone", "Sign in to the Hub first.", "phone"},
  };
  for (const std::string theme : {"dark", "light"}) {
    ASSERT_TRUE(open_tab("General"));
    ASSERT_TRUE(eventually([&] { return shows("Run setup again"); }, 60s));
    const std::string choice = theme == "dark" ? "Dark" : "Light";
    ASSERT_TRUE(js("const r = [...document.querySelectorAll('[role=radio]')].find((b) => b.textContent === '" + choice +
                   "'); r?.click(); return r !== undefined") == kTrue);
    ASSERT_TRUE(eventually(
        [&] { return js("return document.documentElement.dataset.theme === '" + theme + "'") == kTrue; }, 30s));
    for (const auto& [label, text, file] : pages) {
      ASSERT_TRUE(open_tab(label)) << label;
      ASSERT_TRUE(eventually([&] { return shows(text); }, 60s))
          << label << ": "
          << js("return document.querySelector('.hub-settings-page')?.textContent.slice(0, 300)")->dump();
      std::optional<std::size_t> colours;
      const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / ("hub-window-" + file + "-" + theme + ".png");
      EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && *colours > 200; }, 30s))
          << label << " " << shot_note;
    }
  }
}

}  // namespace
}  // namespace tessivar::testing
