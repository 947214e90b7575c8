// The page's title bar driving the real window under a window manager
// (openbox on the virtual display: a bare X server neither maximizes,
// minimizes nor moves a window): Maximize and Restore with the label
// following the window-state events, a drag on the title bar moving the
// window, and Minimize, each pressed with the pointer through xdotool.
#include "window_rig.hpp"

#include <algorithm>

namespace tessivar::testing {
namespace {

class HubWindowFrameTest : public HubWindowTest {
 protected:
  void SetUp() override {
    HubWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto openbox = on_path("openbox");
    if (!openbox)
      GTEST_SKIP() << "openbox is not installed: the frame tests need a window manager (scripts/setup installs it)";
    process::SpawnOptions o;
    o.program = *openbox;
    o.args = {"--sm-disable"};
    o.env = {{"DISPLAY", display->display},
             {"HOME", home.path().string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_CACHE_HOME", std::nullopt},
             {"XDG_DATA_HOME", std::nullopt}};
    o.err = process::Stdio::append_to(home.path() / "openbox.err");
    ASSERT_TRUE(start_into(manager, o));
    ToolRun check;
    ASSERT_TRUE(eventually(
        [&] {
          check = run_tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, {{"DISPLAY", display->display}});
          return check.out.find("window id") != std::string::npos;
        },
        30s))
        << "openbox did not take the screen " << display->display
        << (manager.child.has_ended() ? ", it ended with " + std::to_string(manager.child.wait().shell_code()) : "")
        << "; xprop printed: " << check.out
        << "; its log: " << slurp(home.path() / ".cache" / "openbox" / "openbox.log");
  }

  bool maximized() { return hook({{"window", true}}).value_or(nlohmann::json::object()).value("maximized", false); }
  // Whether `test` holds of the page's element, which it gets as `e`
  // (null when there is none).
  bool element_holds(const std::string& selector, const std::string& test) {
    return js("const e = document.querySelector(" + json::string_text(selector) + "); return " + test) ==
           nlohmann::json{{"ok", true}, {"value", true}};
  }
  bool page_has(const std::string& selector) { return element_holds(selector, "e !== null"); }
  // The page is drawn from pre-rendered markup and made live afterwards: a
  // press before then reaches no handler, so a test presses only once the
  // element carries its handlers.
  bool interactive(const std::string& selector) {
    return element_holds(selector, "e !== null && Object.keys(e).some((k) => k.startsWith('__reactProps'))");
  }

  Started manager;
};

TEST_F(HubWindowFrameTest, TheTitleBarMaximizesRestoresMovesAndMinimizesTheWindow) {
  Started hub = start_hub({});
  std::optional<unsigned long> id;
  ASSERT_TRUE(eventually([&] { return (id = window(true)).has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return page_has("button[aria-label=Maximize]"); }, 60s));
  ASSERT_TRUE(eventually([&] { return interactive("button[aria-label=Maximize]"); }, 60s));
  ASSERT_TRUE(js(
      "window.states = []; window.__TESSIVAR_HUB__.listen('hub:window-state', (e) => window.states.push(e.payload));"));
  EXPECT_FALSE(maximized());

  ASSERT_TRUE(click(*id, "button[aria-label=Maximize]"));
  EXPECT_TRUE(eventually([&] { return maximized(); }, 20s));
  EXPECT_TRUE(eventually([&] { return page_has("button[aria-label=Restore]"); }, 20s))
      << "the label follows the window";
  auto states = js("return window.states.some((s) => s.maximized === true)");
  EXPECT_EQ(states, (nlohmann::json{{"ok", true}, {"value", true}}));

  ASSERT_TRUE(click(*id, "button[aria-label=Restore]"));
  EXPECT_TRUE(eventually([&] { return !maximized(); }, 20s));
  EXPECT_TRUE(eventually([&] { return page_has("button[aria-label=Maximize]"); }, 20s));

  // A press on the title bar's empty part, moves with the button held until
  // the window follows, and the release. The move begins once the press has
  // gone through the page to the hub and on to the window manager, which on
  // a loaded machine may be long after the press, and from then on follows
  // only the pointer's later moves: so the pointer keeps going back and
  // forth between two points, and the window's position is read again until
  // it has changed.
  auto before = position(*id);
  auto grip = centre(*id, ".hub-titlebar-space");
  ASSERT_TRUE(before && grip);
  ToolRun press =
      xdotool({"mousemove", "--sync", std::to_string(grip->first), std::to_string(grip->second), "mousedown", "1"});
  ASSERT_TRUE(press.status && press.status->success());
  std::optional<std::pair<int, int>> after;
  int step = 0;
  const bool followed = eventually(
      [&] {
        const int far = ++step % 2;
        (void)xdotool({"mousemove", std::to_string(grip->first + 100 + 150 * far),
                       std::to_string(grip->second + 75 + 110 * far)});
        after = position(*id);
        return after && *after != *before;
      },
      60s);
  ToolRun release = xdotool({"mouseup", "1"});
  EXPECT_TRUE(release.status && release.status->success());
  EXPECT_TRUE(followed) << "from " << before->first << "," << before->second << " to "
                        << (after ? std::to_string(after->first) + "," + std::to_string(after->second) : "unknown")
                        << " after " << step << " moves";

  ASSERT_TRUE(click(*id, "button[aria-label=Minimize]"));
  EXPECT_TRUE(eventually(
      [&] {
        ToolRun state = run_tool("xprop", {"-id", std::to_string(*id), "WM_STATE"}, {{"DISPLAY", display->display}});
        return state.out.find("Iconic") != std::string::npos;
      },
      20s))
      << "the window is minimized";
  EXPECT_FALSE(hub.child.has_ended());
}

}  // namespace
}  // namespace tessivar::testing
