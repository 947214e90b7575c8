// The hub's main view under the window rig: its page drawn again after its
// web process dies (and the hub's own page when it dies again within the
// gap), a view that never leaves the hub's page, the right-click menu,
// notifications with and without a notification service on the bus, and
// the file dialogs' starting folders.
#include "doubles/http_double.hpp"
#include "window_rig.hpp"

#include <signal.h>

namespace tessivar::testing {
namespace {

const nlohmann::json kStable = {{"ok", true}, {"value", "stable"}};

class HubWindowPageTest : public HubWindowTest {
 protected:
  // The WebKitWebProcess children of the hub: with no browser tab open,
  // the main view's (and a spare WebKit may keep ready).
  std::vector<pid_t> web_processes(pid_t hub) {
    std::vector<pid_t> found;
    for (const auto& stat : platform::list_proc_stats()) {
      if (stat.ppid != hub) continue;
      auto exe = platform::read_proc_exe(stat.pid);
      if (exe && platform::without_deleted_mark(*exe).filename() == "WebKitWebProcess") found.push_back(stat.pid);
    }
    return found;
  }
  bool kill_page(const Started& hub) {
    auto pids = web_processes(hub.child.pid());
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    return !pids.empty();
  }
  bool bridge_answers() { return hook({{"cmd", "release_channel"}}) == kStable; }
  bool err_says(const std::string& line) { return slurp(home.path() / "hub.err").find(line) != std::string::npos; }
  void set_theme(const std::string& theme) {
    EXPECT_TRUE(answers_true(js("localStorage.setItem('tessivar.theme', '" + theme +
                                "'); window.dispatchEvent(new CustomEvent('tessivar:appearance')); return true")));
    EXPECT_TRUE(eventually(
        [&] {
          return hook({{"window", true}}).value_or(nlohmann::json::object()).value("preferDark", true) ==
                 (theme == "dark");
        },
        20s));
  }
  // The hub's stopped page is shown: the page's state says so, and the
  // document holds the sentence and no bridge.
  bool stopped_page_shown() {
    return hook({{"page", true}}) == nlohmann::json{{"stopped", true}, {"gone", true}} &&
           answers_true(js("return document.body.innerText.includes('Tessivar Hub stopped drawing its window')"
                           " && typeof window.__TESSIVAR_HUB__ === 'undefined'"));
  }
  // The last screenshot shows the stopped page (its Reload button's colour)
  // on the theme's canvas.
  bool stopped_page_drawn(std::uint32_t canvas) { return last_shot_has(0xd9772b) && last_shot_has(canvas); }
  fs::path shot(const std::string& name) const { return fs::path(TESSIVAR_TEST_OUTPUT_DIR) / name; }
};

TEST_F(HubWindowPageTest, ThePageComesBackAfterItsWebProcessDiesAndOtherwiseSaysSo) {
  // The gap is widened, so the second death falls within it however slow
  // the machine.
  Started hub = start_hub({}, {{"TESSIVAR_TEST_REVIVAL_GAP_S", "3600"}});
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return bridge_answers(); }, 60s));

  // The first death: the page is loaded anew, drawn and answering.
  ASSERT_TRUE(kill_page(hub)) << "no WebKitWebProcess under the hub";
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return bridge_answers(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s) << "the page answers within 10 s";
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(shot("hub-revived.png"))) && *colours > 200; }, 30s))
      << "colours on the screen: " << (colours ? std::to_string(*colours) : "no screenshot: " + shot_note);
  EXPECT_TRUE(err_says("main view: the page's web process ended (it crashed); loading the page again"));
  EXPECT_EQ(hook({{"page", true}}), (nlohmann::json{{"stopped", false}, {"gone", false}}));

  // Again within the gap: the hub's own page, in the window's dark colour.
  ASSERT_TRUE(kill_page(hub));
  EXPECT_TRUE(eventually([&] { return stopped_page_shown(); }, 30s));
  EXPECT_TRUE(err_says("again within a minute; the page waits"));
  EXPECT_TRUE(eventually([&] { return screenshot(shot("hub-stopped-dark.png")) && stopped_page_drawn(0x0e0e0d); }, 30s))
      << shot_note;

  // A second launch hands over and brings the page back.
  {
    Started second = start_hub({});
    auto status = second.child.wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
  EXPECT_TRUE(eventually([&] { return bridge_answers(); }, 30s));
  EXPECT_TRUE(err_says("main view: a later launch reloads the page"));

  // In the light theme the stopped page takes the light colour; its Reload
  // button brings the page back.
  set_theme("light");
  ASSERT_TRUE(kill_page(hub));
  EXPECT_TRUE(eventually([&] { return stopped_page_shown(); }, 30s));
  EXPECT_TRUE(
      eventually([&] { return screenshot(shot("hub-stopped-light.png")) && stopped_page_drawn(0xf7f6f3); }, 30s))
      << shot_note;
  EXPECT_TRUE(answers_true(js("document.getElementById('reload').click(); return true")));
  EXPECT_TRUE(eventually([&] { return bridge_answers(); }, 30s));
  EXPECT_FALSE(hub.child.has_ended());
}

TEST_F(HubWindowPageTest, TheMainViewNeverLeavesTheHubsPage) {
  // A loopback page the view must never ask for, and a fake xdg-open that
  // records what the hub hands to the browser.
  doubles::HttpDouble page{[](const doubles::ReceivedRequest&, doubles::Connection& c) {
    c.reply(200, "<p>not the hub</p>", {{"Content-Type", "text/html"}});
  }};
  const fs::path bin = home.path() / "bin", opened = home.path() / "opened";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  Started hub = start_hub({}, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  std::optional<unsigned long> id;
  ASSERT_TRUE(eventually([&] { return (id = window(true)).has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return bridge_answers(); }, 60s));

  // What became of an address the page went to: handed to the browser by
  // open_url's rules, refused by them (and logged), or refused by WebKit
  // itself before the hub is asked (a file address from the app scheme).
  enum class Outcome { Opened, Refused, NotAsked };
  const std::string loopback = page.url("/elsewhere");
  const std::string link = "const a = document.createElement('a'); a.id = 'out'; a.href = ";
  const std::string shown_link =
      "; a.textContent = 'out'; a.style.cssText = 'position:fixed;left:300px;top:300px;width:200px;height:40px;"
      "display:block;z-index:2147483647'; document.body.appendChild(a)";
  const struct {
    std::string what;
    std::string script;
    bool click;  // the user clicks the link the script made
    std::string url;
    Outcome outcome;
  } cases[] = {
      {"location to the file system", "location.href = 'file:///'", false, "file:///", Outcome::NotAsked},
      {"location to a loopback page", "location.href = " + json::string_text(loopback), false, loopback,
       Outcome::Opened},
      {"a link to a loopback name",
       link + "'http://localhost:8080/x'; document.body.appendChild(a); a.click(); a.remove()", false,
       "http://localhost:8080/x", Outcome::Refused},
      {"a link that opens a new window", link + "'https://example.com/new'; a.target = '_blank'" + shown_link, true,
       "https://example.com/new", Outcome::Opened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(answers_true(js(c.script + "; return true")));
    if (c.click) {
      EXPECT_TRUE(click(*id, "#out"));
      EXPECT_TRUE(answers_true(js("document.getElementById('out').remove(); return true")));
    }
    if (c.outcome == Outcome::Opened) {
      EXPECT_TRUE(eventually([&] { return slurp(opened).find(c.url + "\n") != std::string::npos; }, 30s))
          << slurp(opened);
    } else if (c.outcome == Outcome::Refused) {
      EXPECT_TRUE(eventually(
          [&] { return err_says("main view: not loaded: " + c.url + ": Only https links can be opened."); }, 30s))
          << slurp(home.path() / "hub.err");
    }
    EXPECT_EQ(js("return location.href"), (nlohmann::json{{"ok", true}, {"value", "tessivar://hub/"}}));
    EXPECT_TRUE(bridge_answers());
  }
  // Nothing else was handed on, and the view stayed through all of it.
  EXPECT_EQ(slurp(opened), loopback + "\nhttps://example.com/new\n");
  EXPECT_EQ(js("return location.href"), (nlohmann::json{{"ok", true}, {"value", "tessivar://hub/"}}));
  EXPECT_TRUE(page.received().empty()) << "the view never asked for the loopback page";
}

TEST_F(HubWindowPageTest, TheRightClickMenuHoldsOnlyEditingEntriesOverText) {
  Started hub = start_hub({});
  std::optional<unsigned long> id;
  ASSERT_TRUE(eventually([&] { return (id = window(true)).has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return bridge_answers(); }, 60s));
  ASSERT_TRUE(answers_true(
      js("const i = document.createElement('input'); i.id = 'probe'; i.value = 'some words';"
         " i.style.cssText = 'position:fixed;left:300px;top:300px;width:240px;height:32px;z-index:2147483647';"
         " document.body.appendChild(i); i.focus(); i.select(); return true")));
  // Over the selected text of an editable field: the four editing entries.
  ASSERT_TRUE(click(*id, "#probe", 3));
  std::optional<nlohmann::json> menu;
  EXPECT_TRUE(eventually([&] { return (menu = hook({{"menu", true}})) && menu->is_array(); }, 20s));
  EXPECT_EQ(menu, (nlohmann::json{"Cut", "Copy", "Paste", "Select All"}));
  std::optional<std::size_t> colours;
  // The shot shows where the menu opened; under the virtual display GTK
  // leaves the popup's window unpainted, so its entries are read from the
  // hub above.
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(shot("hub-menu.png"))) && *colours > 200; }, 30s))
      << shot_note;
  (void)xdotool({"key", "Escape"});
  // Anywhere else: no menu at all (no Back, Forward or Reload).
  ASSERT_TRUE(
      answers_true(js("document.getElementById('probe').remove(); getSelection().removeAllRanges(); return true")));
  ASSERT_TRUE(click(*id, "body", 3));
  EXPECT_TRUE(eventually([&] { return hook({{"menu", true}}) == nlohmann::json::array(); }, 20s));
  EXPECT_FALSE(hub.child.has_ended());
}

TEST_F(HubWindowPageTest, NotificationsAreRefusedWithoutANotificationService) {
  Started hub = start_hub({"--hidden"});
  ASSERT_TRUE(eventually([&] { return bridge_answers(); }, 60s));
  const nlohmann::json notify = {{"cmd", "plugin:notification|notify"},
                                 {"args", {{"options", {{"title", "Done"}, {"body", "The model is ready."}}}}}};
  // Nobody owns the notification service on the rig's bus.
  EXPECT_EQ(hook({{"cmd", "windows_notifications"}}),
            (nlohmann::json{{"ok", true}, {"value", {{"system", false}, {"appsOff", nlohmann::json::array()}}}}));
  auto refused = hook(notify);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false) << refused->dump();
  EXPECT_TRUE((*refused)["error"].is_string() &&
              (*refused)["error"].get<std::string>().starts_with("The notification could not be shown: "))
      << refused->dump();

  // A notification service comes onto the bus: the switch is on and the
  // notification reaches it.
  const fs::path shown = home.path() / "shown";
  process::SpawnOptions o;
  o.program = TESSIVAR_FAKE_NOTIFICATIONS_BIN;
  o.args = {shown.string()};
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", display->bus_address}};
  o.out = process::Stdio::pipe();
  Started service = start(o);
  ASSERT_EQ(first_line(service, 30s), "ready");
  EXPECT_EQ(hook({{"cmd", "windows_notifications"}}),
            (nlohmann::json{{"ok", true}, {"value", {{"system", true}, {"appsOff", nlohmann::json::array()}}}}));
  EXPECT_EQ(hook(notify), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(slurp(shown), "Done | The model is ready.\n");
}

}  // namespace
}  // namespace tessivar::testing
