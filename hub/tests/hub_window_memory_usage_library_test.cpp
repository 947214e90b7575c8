// The Memory, Usage and Library screens in the hub's own window (WebKitGTK
// under a virtual display) against the real engine the hub starts: each
// reached from the sidebar and drawn with the engine's answers, and a
// screenshot of each kept in the build tree in the dark and light themes.
#include "window_rig.hpp"

namespace tessivar::testing {
namespace {

TEST_F(HubWindowTest, TheMemoryUsageAndLibraryScreensDrawInBothThemes) {
  Started hub = start_hub({"--screen=memory"});
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  const struct {
    std::string entry;
    std::string drawn;  // a text the screen shows once the engine answered
  } screens[] = {
      {"Memory", "Nothing yet. As you work, agents"},
      {"Usage", "No tokens yet."},
      {"Library", "Nothing here yet."},
  };
  const struct {
    std::string stored;
    std::uint32_t canvas;
  } themes[] = {{"dark", 0x0e0e0d}, {"light", 0xf7f6f3}};
  for (const auto& t : themes) {
    ASSERT_EQ(js("localStorage.setItem('tessivar.theme', '" + t.stored +
                 "'); window.dispatchEvent(new CustomEvent('tessivar:appearance')); return 1"),
              (nlohmann::json{{"ok", true}, {"value", 1}}));
    for (const auto& s : screens) {
      ASSERT_TRUE(answers_true(
          js("const entry = [...document.querySelectorAll('.hub-nav-entry')].find((b) => b.textContent === '" +
             s.entry + "'); entry?.click(); return entry !== undefined")))
          << s.entry;
      ASSERT_TRUE(eventually(
          [&] { return answers_true(js("return document.body.innerText.includes('" + s.drawn + "')")); }, 60s))
          << s.entry << ": " << js("return document.body.innerText.slice(0, 600)")->dump();
      EXPECT_TRUE(answers_true(js("return document.documentElement.dataset.theme === '" + t.stored + "'")));
      std::string name = s.entry;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const fs::path shot = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / ("hub-" + name + "-" + t.stored + ".png");
      std::optional<std::size_t> colours;
      EXPECT_TRUE(
          eventually([&] { return (colours = screenshot(shot)) && *colours > 100 && last_shot_has(t.canvas); }, 30s))
          << s.entry << " " << t.stored << ": " << shot_note;
    }
  }
}

}  // namespace
}  // namespace tessivar::testing
