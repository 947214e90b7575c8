// A stopped engine in the hub's own window (WebKitGTK under a virtual
// display): stopped from Settings > Engine as a person stops it, the
// Memory, Usage and Library screens say so with Start in place of their
// data, in the dark and light themes (a screenshot of each kept in the
// build tree); Start on the line has the hub start the engine again, and
// the screen shows what it reads.
#include "window_rig.hpp"

namespace tessivar::testing {
namespace {

TEST_F(HubWindowTest, AStoppedEngineIsSaidOnTheScreensAndStartedFromThere) {
  Started hub = start_hub({"--screen=engine"});
  ASSERT_TRUE(engine_listens());
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  auto shows = [&](const std::string& text) {
    return answers_true(js("return document.body.innerText.includes(" + nlohmann::json(text).dump() + ")"));
  };
  // The first button of the settings row labelled `label`, pressed.
  auto press_in_row = [&](const std::string& label) {
    return answers_true(
        js("const row = [...document.querySelectorAll('.settings-row')].find((r) => "
           "r.querySelector('.settings-row-title')?.textContent === " +
           nlohmann::json(label).dump() +
           "); const b = row?.querySelector('button'); b?.click(); return b !== undefined"));
  };
  // The value drawn on the right of the row labelled `label`.
  auto value_of = [&](const std::string& label) {
    return js(
        "const row = [...document.querySelectorAll('.settings-row')].find((r) => "
        "r.querySelector('.settings-row-title')?.textContent === " +
        nlohmann::json(label).dump() + "); return row?.querySelector('.settings-row-controls')?.textContent ?? null");
  };
  auto answer = [](const std::string& text) { return nlohmann::json{{"ok", true}, {"value", text}}; };
  ASSERT_TRUE(eventually([&] { return shows("Frees the GPU and memory"); }, 60s));
  // The page and its chat hold a stream each: one app window. A runtime not
  // set up names no version.
  EXPECT_TRUE(eventually([&] { return value_of("Open app windows") == answer("1"); }, 60s))
      << value_of("Open app windows")->dump();
  EXPECT_FALSE(shows("v0.35.1"));
  ASSERT_TRUE(eventually([&] { return press_in_row("Stop the Engine"); }, 30s));
  ASSERT_TRUE(eventually([&] { return shows("Stopped by you."); }, 60s))
      << js("return document.body.innerText.slice(0, 600)")->dump();
  for (const std::string label : {"Open app windows", "Jobs running", "Local runtime"})
    EXPECT_EQ(value_of(label), answer("—")) << label;
  EXPECT_TRUE(eventually([&] { return !platform::port_owner(port).has_value(); }, 30s)) << "the engine is gone";

  const struct {
    std::string entry;
    std::string drawn;    // what the screen shows once the engine answered
    std::string waiting;  // what it showed with the engine gone
  } screens[] = {
      {"Memory", "Nothing yet. As you work, agents", "Loading…"},
      {"Usage", "No tokens yet.", "0 requests"},
      {"Library", "Nothing here yet.", "Reading your library…"},
  };
  const struct {
    std::string stored;
    std::uint32_t canvas;
  } themes[] = {{"dark", 0x0e0e0d}, {"light", 0xf7f6f3}};
  auto open = [&](const std::string& entry) {
    return answers_true(
        js("const entry = [...document.querySelectorAll('.hub-nav-entry')].find((b) => b.textContent === '" + entry +
           "'); entry?.click(); return entry !== undefined"));
  };
  for (const auto& t : themes) {
    ASSERT_EQ(js("localStorage.setItem('tessivar.theme', '" + t.stored +
                 "'); window.dispatchEvent(new CustomEvent('tessivar:appearance')); return 1"),
              (nlohmann::json{{"ok", true}, {"value", 1}}));
    for (const auto& s : screens) {
      ASSERT_TRUE(open(s.entry)) << s.entry;
      ASSERT_TRUE(eventually(
          [&] {
            return answers_true(
                js("const line = document.querySelector('.connection-line'); return line !== null && "
                   "line.innerText.includes('The Engine is stopped') && "
                   "[...line.querySelectorAll('button')].some((b) => b.textContent === 'Start')"));
          },
          30s))
          << s.entry << ": " << js("return document.body.innerText.slice(0, 600)")->dump();
      EXPECT_FALSE(shows(s.drawn)) << s.entry;
      EXPECT_FALSE(shows(s.waiting)) << s.entry;
      EXPECT_TRUE(answers_true(js("return document.documentElement.dataset.theme === '" + t.stored + "'")));
      std::string name = s.entry;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const fs::path shot = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / ("hub-stopped-" + name + "-" + t.stored + ".png");
      std::optional<std::size_t> colours;
      EXPECT_TRUE(
          eventually([&] { return (colours = screenshot(shot)) && *colours > 100 && last_shot_has(t.canvas); }, 30s))
          << s.entry << " " << t.stored << ": " << shot_note;
    }
  }

  // Start from the line: the hub clears its marker and starts the engine.
  ASSERT_TRUE(answers_true(
      js("const b = [...document.querySelectorAll('.connection-line button')].find((b) => b.textContent === 'Start'); "
         "b?.click(); return b !== undefined")));
  ASSERT_TRUE(engine_listens());
  ASSERT_TRUE(eventually([&] { return shows("Nothing here yet."); }, 120s))
      << js("return document.body.innerText.slice(0, 600)")->dump();
  EXPECT_TRUE(answers_true(js("return document.querySelector('.connection-line') === null")));
}

}  // namespace
}  // namespace tessivar::testing
