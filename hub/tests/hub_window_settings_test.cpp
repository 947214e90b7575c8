// The Agents, Agent tools and the Hub's own settings pages in the hub's
// own window (WebKitGTK under a virtual display) against the real engine
// the hub starts: each page drawn in the dark theme and again after
// General's appearance choice turned the window light, a screenshot of
// each kept in the build tree; the pages naming this desktop, never
// Windows; the palette's "No matches" by the keyboard; and the app consent
// dialog drawn at once without a backdrop blur, its first button focused
// so Enter answers.
#include "window_rig.hpp"

#include <array>
#include <chrono>
#include <cstdlib>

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

TEST_F(HubWindowTest, TheSettingsNameThisDesktopAndTheConsentDialogIsDrawnAtOnce) {
  Started hub = start_hub({"--screen=general"});
  ASSERT_TRUE(engine_listens());
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  auto page_text = [&] { return js("return document.querySelector('.hub-settings-page')?.innerText ?? ''"); };
  auto shows = [&](const std::string& text) {
    auto got = page_text();
    return got && got->value("ok", false) && (*got)["value"].get<std::string>().find(text) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return shows("Start when you sign in"); }, 60s)) << page_text()->dump();
  EXPECT_TRUE(shows("The Hub opens quietly in the tray when you sign in."));
  EXPECT_FALSE(shows("Windows")) << page_text()->dump();
  ASSERT_TRUE(answers_true(
      js("const t = [...document.querySelectorAll('.hub-settings-tab')].find((t) => t.firstChild?.textContent === "
         "'Notifications'); t?.click(); return t !== undefined")));
  ASSERT_TRUE(eventually([&] { return shows("Desktop notifications from every Tessivar app."); }, 30s))
      << page_text()->dump();
  EXPECT_FALSE(shows("Windows")) << page_text()->dump();

  // The palette, by the keyboard: a search that finds nothing says so.
  const std::string window_id = std::to_string(*window(true));
  auto keys = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"windowfocus", "--sync", window_id});
    auto run = run_tool("xdotool", args, {{"DISPLAY", display->display}});
    return run.status && run.status->success();
  };
  ASSERT_TRUE(keys({"key", "ctrl+k"}));
  ASSERT_TRUE(eventually(
      [&] { return answers_true(js("return document.activeElement?.getAttribute('aria-label') === 'Search'")); }, 10s));
  ASSERT_TRUE(keys({"type", "--delay", "20", "zzqx"}));
  EXPECT_TRUE(eventually(
      [&] {
        return answers_true(
            js("return document.querySelector('.hub-palette-empty')?.textContent === 'No matches' && "
               "document.querySelectorAll('.hub-palette-entry').length === 0"));
      },
      10s));
  ASSERT_TRUE(keys({"key", "Escape"}));
  ASSERT_TRUE(
      eventually([&] { return answers_true(js("return document.querySelector('.hub-palette') === null")); }, 10s));

  // The engine lists one pending app request (its gateway answer wrapped in
  // the page); a real change of the gateway makes the dialog read it.
  ASSERT_TRUE(answers_true(js(R"(
    const real = window.fetch.bind(window);
    const pending = [{ requestId: "req-w", clientId: "zeph_app_window", name: "Window App", purpose: "Checks the dialog.",
      type: "cli", scopes: ["chat"], access: "private", userCode: "WDJB-MJHT", expiresAt: Date.now() + 600000 }];
    window.fetch = async (input, init) => {
      const url = new URL(typeof input === "string" ? input : input.url, location.href);
      if ((init?.method ?? "GET") !== "GET" || url.pathname !== "/engine/v1/gateway") return real(input, init);
      const body = await (await real(input, init)).json();
      return new Response(JSON.stringify({ ...body, pending }), { status: 200, headers: { "content-type": "application/json" } });
    };
    const c = await window.__TESSIVAR_HUB__.invoke("engine_connection", {});
    const done = await real(c.baseUrl + "/engine/v1/gateway/grants/zeph_app_nobody",
      { method: "DELETE", headers: { authorization: "Bearer " + c.secret, "x-engine-api": "1" } });
    return done.ok;)")));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        return answers_true(
            js("return document.querySelector('.consent-layer .consent-title')?.textContent === 'Window App'"));
      },
      30s));
  const auto in_page = std::chrono::steady_clock::now();
  const std::optional<nlohmann::json> box =
      js("const r = document.querySelector('.consent-head').getBoundingClientRect();"
         " return [r.x + r.width / 2, r.y + 3, r.width * 0.4, 12].map(Math.round)");
  ASSERT_TRUE(box && box->value("ok", false) && (*box)["value"].size() == 4) << (box ? box->dump() : "no answer");
  const nlohmann::json& at = (*box)["value"];
  const std::array<long, 4> head{at[0].get<long>(), at[1].get<long>(), at[2].get<long>(), at[3].get<long>()};
  // The header's mint (#3ee6a8) on screen, in the padding strip above its
  // text: the dialog is drawn, not only in the page.
  const auto mint = [](std::uint32_t c) {
    const int r = static_cast<int>(c >> 16 & 0xff), g = static_cast<int>(c >> 8 & 0xff), b = static_cast<int>(c & 0xff);
    return std::abs(r - 0x3e) < 24 && std::abs(g - 0xe6) < 24 && std::abs(b - 0xa8) < 24;
  };
  // Frames of the screen, taken back to back from the moment the dialog is
  // in the page (xwd alone, to keep them close) and read afterwards: the
  // first that shows the header's mint says when it was drawn.
  using std::chrono::duration_cast, std::chrono::milliseconds;
  std::vector<std::pair<std::chrono::steady_clock::time_point, fs::path>> frames;
  for (int i = 0; i < 40 && std::chrono::steady_clock::now() - in_page < 3s; ++i) {
    const fs::path xwd = home.path() / ("frame-" + std::to_string(i) + ".xwd");
    const auto taken = std::chrono::steady_clock::now();
    auto shot = run_tool("xwd", {"-root", "-silent", "-display", display->display, "-out", xwd.string()}, {},
                         process::Stdio::null());
    if (shot.status && shot.status->success()) frames.emplace_back(taken, xwd);
  }
  std::optional<long long> drawn_ms;
  for (const auto& [taken, xwd] : frames) {
    const fs::path ppm = fs::path(xwd).replace_extension(".ppm");
    auto converted = run_tool("xwdtopnm", {xwd.string()}, {}, process::Stdio::append_to(ppm));
    if (!converted.status || !converted.status->success()) continue;
    last_shot = ppm;
    if (auto share = last_shot_share(head, mint); share && *share > 0.8) {
      drawn_ms = duration_cast<milliseconds>(taken - in_page).count();
      break;
    }
  }
  ASSERT_TRUE(drawn_ms) << frames.size() << " frames, none shows the dialog";
  std::printf(
      "consent dialog: in the page %lld ms after the engine's change, drawn within %lld ms after that (%zu "
      "frames)\n",
      static_cast<long long>(duration_cast<milliseconds>(in_page - asked).count()), *drawn_ms, frames.size());
  std::optional<std::size_t> colours;
  std::optional<double> share;
  const fs::path dark = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-consent-dark.png";
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(dark)) && *colours > 200 && (share = last_shot_share(head, mint)) && *share > 0.8;
      },
      30s))
      << shot_note << ", mint share " << (share ? std::to_string(*share) : std::string("none"));
  // No blur behind it here, where WebKitGTK would draw it in software.
  EXPECT_EQ(js("const b = document.querySelector('.consent-layer'); const s = getComputedStyle(b);"
               " return [b.classList.contains('blur'), s.backdropFilter ?? 'none', s.webkitBackdropFilter ?? 'none']"),
            (nlohmann::json{{"ok", true}, {"value", {false, "none", "none"}}}));
  EXPECT_TRUE(
      eventually([&] { return answers_true(js("return document.activeElement?.textContent === 'Allow'")); }, 10s));

  // Enter on the focused Allow decides: the engine refuses the made-up request.
  ASSERT_TRUE(keys({"key", "Return"}));
  EXPECT_TRUE(eventually(
      [&] {
        return answers_true(
            js("return document.querySelector('.consent-layer [role=alert]')?.textContent === "
               "'This request expired. Ask the app to connect again.'"));
      },
      30s));

  // The light theme, by the engine's appearance, with the dialog still up.
  ASSERT_TRUE(answers_true(js(R"(
    const c = await window.__TESSIVAR_HUB__.invoke("engine_connection", {});
    const done = await fetch(c.baseUrl + "/engine/v1/appearance", { method: "PUT",
      headers: { authorization: "Bearer " + c.secret, "x-engine-api": "1", "content-type": "application/json" },
      body: JSON.stringify({ theme: "light", font: "manrope", weight: "regular" }) });
    return done.ok;)")));
  ASSERT_TRUE(
      eventually([&] { return answers_true(js("return document.documentElement.dataset.theme === 'light'")); }, 30s));
  // The theme's colours move in; the shot waits for them to settle.
  ASSERT_TRUE(eventually(
      [&] {
        return answers_true(
            js("return document.getAnimations().every((a) => a.effect?.getTiming().iterations === "
               "Infinity || a.playState === 'finished')"));
      },
      30s));
  const fs::path light = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-consent-light.png";
  EXPECT_TRUE(eventually(
      [&] {
        return (colours = screenshot(light)) && *colours > 200 && (share = last_shot_share(head, mint)) && *share > 0.8;
      },
      30s))
      << shot_note;
}

}  // namespace
}  // namespace tessivar::testing
