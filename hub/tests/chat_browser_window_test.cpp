// The browser tabs and the page kit in the real hub window under a virtual
// display, against a loopback page server: a tab's events, its isolation
// from the hub's commands and the chat's files, pop-ups, downloads, refused
// addresses and the shortcuts from real key presses; then the kit's steps
// on small fixture pages, with screenshots of a tab and of the pointer.
#include "doubles/http_double.hpp"
#include "window_rig.hpp"

namespace tessivar::testing {
namespace {

// Runs the real hub and steers it from outside: commands and scripts go through the test hook,
// clicks and keys through xdotool, and pages come from a local server. A test starts the hub,
// waits until its page answers, then uses open_tab, which opens, places and shows a tab and waits
// for its load to end. Results are read back from the hub's list of sent events, from scripts run
// in the tab and from screenshots. That list grows during a test, so checks either look for a
// payload or compare counts. Page effects arrive late and are therefore polled for.
const std::string kHtml = "text/html; charset=utf-8";

// The fixture pages, by path.
std::string page(std::string_view path) {
  // The button fills the top left 200 by 100 pixels, so a click at known window coordinates hits
  // it. The plain background colour is what the screenshot check looks for.
  if (path == "/first")
    return "<!doctype html><title>First</title><body style='margin:0;background:#3a6ea5'>"
           "<button id=open style='position:fixed;left:0;top:0;width:200px;height:100px'"
           " onclick=\"window.open('/second')\">open</button>"
           "<a id=mail href='mailto:a@example.org'>mail</a></body>";
  if (path == "/second") return "<!doctype html><title>Second</title><body style='background:#a53a6e'>second</body>";
  if (path == "/many") {
    // The five elements that must be skipped come first. If one were counted by mistake, b1 would
    // no longer have number 1.
    std::string html =
        "<!doctype html><title>Many</title><body>"
        "<button id=gone style='display:none'>gone</button>"
        "<button id=flat style='width:0;height:0;padding:0;border:0'></button>"
        "<button id=ghost style='visibility:hidden'>ghost</button>"
        "<button id=clear style='opacity:0'>clear</button>"
        "<button id=off disabled>off</button>";
    // 250 usable buttons, which is more than the 200 that a read returns.
    for (int i = 1; i <= 250; ++i) html += "<button>b" + std::to_string(i) + "</button>";
    return html + "</body>";
  }
  // The ten controls get the references 1 to 10 in this order. Three are private for different
  // reasons: pw by its type, pin by its label and passport by its name. Submitting is kept from
  // navigating and writes the who field into the title instead, so a test sees the submission as a
  // title event.
  if (path == "/form")
    return "<!doctype html><title>Form</title><body><form id=f onsubmit=\"event.preventDefault();"
           " document.title = 'sent ' + document.getElementById('who').value\">"
           "<label for=pw>Password</label><input id=pw type=password value=hunter2>"
           "<label for=pin>PIN</label><input id=pin value=1234>"
           "<input id=spin name=spinner value=7>"
           "<input id=pp name=passport>"
           "<input id=who name=who placeholder='Your name' value=Ann>"
           "<select id=pick name=pick><option>one</option><option>two</option></select>"
           "<input id=box type=checkbox checked aria-label=Agree>"
           "<a id=js href='javascript:void(0)'>run</a>"
           "<a id=away href='/second' download>away</a>"
           "<button id=go>Send</button></form></body>";
  // 20000 characters, beyond the 15000 at which the kit cuts the text.
  if (path == "/long") return "<!doctype html><title>Long</title><body><p>" + std::string(20'000, 'x') + "</p></body>";
  // Empty means that there is no such page, which the server answers with 404.
  return "";
}

class ChatBrowserWindowTest : public HubWindowTest {
 protected:
  void SetUp() override {
    HubWindowTest::SetUp();
    // A fatal failure or a skip in the base class returns only from its own SetUp, so it has to be
    // checked here before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    server = std::make_unique<doubles::HttpDouble>([](const doubles::ReceivedRequest& r, doubles::Connection& c) {
      // Pages are chosen without the query. When there is no question mark, find gives npos and
      // the whole target is kept.
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/file.bin") {
        // The attachment header makes the web view treat the reply as a download instead of
        // showing it.
        c.reply(
            200, "downloaded bytes",
            {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=file.bin"}});
        return;
      }
      const std::string html = page(path);
      if (html.empty()) {
        c.reply(404, "no page", {{"Content-Type", "text/plain"}});
        return;
      }
      c.reply(200, html, {{"Content-Type", kHtml}});
    });
  }

  void TearDown() override {
    // What the hub wrote when it went wrong.
    if (HasFailure()) std::cerr << "hub.err:\n" << slurp(home.path() / "hub.err") << "\n";
    HubWindowTest::TearDown();
  }

  // Sends one command through the test hook. A hook that does not answer gives an empty optional,
  // which is unequal to any expected answer and so fails the comparison without being read.
  std::optional<nlohmann::json> cmd(std::string_view name, const nlohmann::json& args) {
    return hook({{"cmd", name}, {"args", args}});
  }
  static nlohmann::json ok(nlohmann::json value) { return {{"ok", true}, {"value", std::move(value)}}; }
  static nlohmann::json failed(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

  // The events of that name sent so far, their payloads in order.
  nlohmann::json events(std::string_view name) {
    // Starts as an array, so that the count is 0 when nothing was sent or the hook did not answer.
    // Callers that poll simply try again.
    nlohmann::json out = nlohmann::json::array();
    auto all = hook({{"events", true}});
    if (!all || !all->is_array()) return out;
    for (const auto& e : *all)
      if (e["name"] == name) out.push_back(e["payload"]);
    return out;
  }
  // Looks for an equal payload anywhere in the list, so one sent earlier in the same test matches
  // too. To wait for a repeat of the same event, compare counts instead, as the shortcut loop
  // does.
  bool has_event(std::string_view name, const nlohmann::json& payload, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          for (const auto& p : events(name))
            if (p == payload) return true;
          return false;
        },
        limit);
  }

  // Opens the tab over the page at 100, 100, 800 by 600.
  void open_tab(const std::string& tab, const std::string& path) {
    // A tab is created hidden, so the bounds command after this is what makes it visible.
    ASSERT_EQ(cmd("chat_browser_open", {{"tab", tab}, {"url", server->url(path)}}), ok(server->url(path)));
    ASSERT_EQ(cmd("chat_browser_bounds",
                  {{"tab", tab}, {"x", 100}, {"y", 100}, {"width", 800}, {"height", 600}, {"visible", true}}),
              ok(nullptr));
    // Waits for the load to end, so that scripts run by the caller meet this page and not the one
    // before it.
    ASSERT_TRUE(has_event("chat:browser", {{"loading", false}, {"tab", tab}, {"url", server->url(path)}}));
  }

  // xdotool on the shown window: a real click at window coordinates, or keys
  // to whatever has the focus.
  bool xdo(std::vector<std::string> args) {
    ToolRun run = run_tool("xdotool", std::move(args), {{"DISPLAY", display->display}});
    return run.status && run.status->success();
  }
  bool click(int x, int y) {
    // Coordinates count from the hub window's corner. As the tab sits at 100, 100, a point in the
    // page has 100 added to both numbers.
    auto shown = window(true);
    return shown &&
           xdo({"mousemove", "--window", std::to_string(*shown), std::to_string(x), std::to_string(y), "click", "1"});
  }

  std::unique_ptr<doubles::HttpDouble> server;
};

TEST_F(ChatBrowserWindowTest, ATabLoadsSendsItsEventsAndReachesNeitherCommandsNorFiles) {
  Started hub = start_hub({});
  // An answer shows that the hub's own page is up and running scripts, which the commands below
  // rely on.
  ASSERT_TRUE(js("return 1"));
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 30s));

  // A granted file the main page can fetch through the chat file scheme
  // (the query changes nothing).
  auto folder = cmd("chat_workspace", {{"id", "c1"}});
  ASSERT_TRUE(folder && (*folder)["ok"] == true) << (folder ? folder->dump() : "");
  // The space in the name makes the address encoding matter.
  const fs::path file = fs::path((*folder)["value"].get<std::string>()) / "shown notes.md";
  std::ofstream(file) << "granted text";
  // The script catches its own error and returns it as text, so the same script serves for the
  // page that may read the file and for the tab that may not.
  const std::string fetch = "try { const r = await fetch('chatfile://localhost/' + encodeURIComponent(" +
                            json::string_text(file.string()) +
                            ") + '?v=2'); return [r.status, await r.text(), r.headers.get('cache-control')]; }"
                            " catch (e) { return 'refused: ' + e; }";
  EXPECT_EQ(js(fetch), ok({200, "granted text", "no-store"}));

  open_tab("t1", "/first");
  EXPECT_TRUE(has_event("chat:browser", {{"loading", true}, {"tab", "t1"}, {"url", server->url("/first")}}));
  EXPECT_TRUE(has_event("chat:browser-title", {{"tab", "t1"}, {"title", "First"}}));
  EXPECT_EQ(cmd("chat_browser_url", {{"tab", "t1"}}), ok(server->url("/first")));

  // Neither the bridge nor the scheme exists for the tab's page.
  const std::string tab = "chat-browser-t1";
  // typeof gives undefined for a missing global instead of throwing, and the chained tests stop at
  // the first missing part of webkit.
  EXPECT_EQ(js_in(tab,
                  "return [typeof window.__TESSIVAR_HUB__, typeof window.__TESSIVAR_HUB_DISPATCH__,"
                  " typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hub)]"),
            ok({"undefined", "undefined", "undefined"}));
  auto fetched = js_in(tab, fetch);
  ASSERT_TRUE(fetched);
  // A successful fetch would return an array, so the type is tested before the text is read.
  EXPECT_TRUE((*fetched)["value"].is_string() && (*fetched)["value"].get<std::string>().starts_with("refused"))
      << fetched->dump();
  auto app_page =
      js_in(tab, "try { await fetch('tessivar://hub/'); return 'fetched'; } catch (e) { return 'refused'; }");
  EXPECT_EQ(app_page, ok("refused"));

  const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-browser-tab.png";
  std::optional<std::size_t> colours;
  // The tab is drawn over the page: its background shows.
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && last_shot_has(0x3a6ea5); }, 30s)) << shot_note;

  // A window opened by the page (a real click on its button) opens none:
  // the tab goes there itself.
  ASSERT_TRUE(click(150, 150));
  // The click at 150, 150 lands at 50, 50 in the tab, inside the page's button. The address is
  // polled because the tab loads the pop-up's page in its own time.
  EXPECT_TRUE(eventually([&] { return cmd("chat_browser_url", {{"tab", "t1"}}) == ok(server->url("/second")); }, 30s));
  EXPECT_TRUE(has_event("chat:browser-title", {{"tab", "t1"}, {"title", "Second"}}));
  ToolRun windows = run_tool("xdotool", {"search", "--onlyvisible", "--name", "."}, {{"DISPLAY", display->display}});
  // The search prints one window id per line, so a single line break means that the hub's window
  // is the only visible one.
  EXPECT_EQ(std::count(windows.out.begin(), windows.out.end(), '\n'), 1) << windows.out;

  // Refused addresses: cancelled without an event or a message.
  const auto loads = events("chat:browser").size();
  // The script returns before the navigation is decided, so a result here shows only that the
  // script ran. The refusal is checked below, by the unchanged address and event count.
  for (const std::string& to : {std::string("mailto:a@example.org"), std::string("http://localhost:48485/"),
                                std::string("tessivar://hub/"), "chatfile://localhost/" + file.string()})
    EXPECT_TRUE(js_in(tab, "location.href = " + json::string_text(to) + "; return 1")) << to;
  // There is nothing to poll for when something must not happen, so the test gives a stray event
  // two seconds to appear.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(cmd("chat_browser_url", {{"tab", "t1"}}), ok(server->url("/second")));
  EXPECT_EQ(events("chat:browser").size(), loads);

  // A download writes nothing and sends one event.
  ASSERT_EQ(cmd("chat_browser_open", {{"tab", "t1"}, {"url", server->url("/file.bin")}}), ok(server->url("/file.bin")));
  // The open command above succeeds with the address even though no page comes of it; the download
  // shows up only as this event.
  EXPECT_TRUE(has_event("chat:browser-download", {{"tab", "t1"}, {"url", server->url("/file.bin")}}));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(events("chat:browser-download").size(), 1u);
  // Searches the whole home folder for names that contain file.bin, so a partly written file with
  // an added ending is found as well.
  for (const auto& entry : fs::recursive_directory_iterator(home.path(), fs::directory_options::skip_permission_denied))
    EXPECT_EQ(entry.path().filename().string().find("file.bin"), std::string::npos) << entry.path();

  // Shortcuts: real presses in the tab give each action, and the focus goes
  // back to the chat screen; some give nothing.
  ASSERT_EQ(cmd("chat_browser_open", {{"tab", "t1"}, {"url", server->url("/second")}}), ok(server->url("/second")));
  const struct {
    const char* keys;
    const char* action;
  } shortcuts[] = {{"ctrl+t", "new-tab"},         {"ctrl+shift+t", "reopen-tab"}, {"ctrl+w", "close-tab"},
                   {"ctrl+l", "address"},         {"ctrl+shift+l", "address"},    {"ctrl+Tab", "next-tab"},
                   {"ctrl+shift+Tab", "prev-tab"}};
  // The number of key events seen so far. Each press must raise it by one.
  std::size_t keys = 0;
  // Waits until the window really has the focus, because key presses go to whatever holds it.
  ASSERT_TRUE(xdo({"windowfocus", "--sync", std::to_string(*window(true))}));
  for (const auto& s : shortcuts) {
    // Clicks into the tab before each press, since the previous shortcut moved the focus back to
    // the chat screen. The point 500, 500 is inside the tab, which spans 100 to 900 across and 100
    // to 700 down.
    ASSERT_TRUE(click(500, 500));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(xdo({"key", s.keys}));
    EXPECT_TRUE(eventually([&] { return events("chat:browser-key").size() == keys + 1; }, 15s)) << s.keys;
    auto seen = events("chat:browser-key");
    // Takes the real count instead of adding one, so a single missed shortcut does not make the
    // later ones fail.
    keys = seen.size();
    if (!seen.empty()) EXPECT_EQ(seen.back(), (nlohmann::json{{"action", s.action}, {"tab", "t1"}})) << s.keys;
  }
  // One modifier more than a known shortcut makes a different key, and it must not be taken for
  // the shorter one.
  for (const char* nothing : {"ctrl+shift+w", "ctrl+alt+t"}) {
    ASSERT_TRUE(click(500, 500));
    ASSERT_TRUE(xdo({"key", nothing}));
  }
  // A page must not be able to press the hub's shortcuts itself, neither with a key event made by
  // script nor with a key address whose nonce is wrong.
  EXPECT_TRUE(js_in(tab,
                    "window.dispatchEvent(new KeyboardEvent('keydown', {key: 't', ctrlKey: true, bubbles: true}));"
                    " location.href = 'tessivar-key://close-tab/0000000000000000'; return 1"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(events("chat:browser-key").size(), keys);

  EXPECT_EQ(cmd("chat_browser_close", {{"tab", "t1"}}), ok(nullptr));
  EXPECT_EQ(cmd("chat_browser_url", {{"tab", "t1"}}), ok(""));
}

TEST_F(ChatBrowserWindowTest, ThePageKitInARealTab) {
  Started hub = start_hub({});
  ASSERT_TRUE(js("return 1"));
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 30s));
  const std::string tab = "chat-browser-k";
  // A missing answer becomes a null value, which fails the comparisons that follow.
  auto act = [&](std::string op, nlohmann::json args) {
    return cmd("chat_browser_act", {{"tab", "k"}, {"op", op}, {"args", args}}).value_or(nlohmann::json());
  };

  // The cap, and what is skipped: hidden, zero-sized and disabled elements.
  open_tab("k", "/many");
  auto read = act("read", nlohmann::json::object());
  ASSERT_EQ(read["ok"], true) << read.dump();
  // The page has 250 usable buttons and the list stops at 200.
  ASSERT_EQ(read["value"]["elements"].size(), 200u);
  EXPECT_EQ(read["value"]["elements"][0], "[1] button \"b1\"");
  EXPECT_EQ(read["value"]["elements"][199], "[200] button \"b200\"");
  EXPECT_EQ(read["value"]["title"], "Many");
  EXPECT_EQ(read["value"]["url"], server->url("/many"));
  // The kit marks a listed element with this attribute, so its absence shows that the skipped ones
  // were not given a number.
  EXPECT_EQ(js_in(tab,
                  "return ['gone', 'flat', 'ghost', 'clear', 'off'].map((id) =>"
                  " document.getElementById(id).hasAttribute('data-tessivar-ref'))"),
            ok({false, false, false, false, false}));
  // Stable across reads; a new element gets the next number.
  EXPECT_EQ(act("read", nlohmann::json::object()), read);
  // Put at the start of the body, so that its place in the list and its number differ.
  ASSERT_TRUE(js_in(tab,
                    "const b = document.createElement('button'); b.textContent = 'new';"
                    " document.body.prepend(b); return 1"));
  auto again = act("read", nlohmann::json::object());
  // The list follows the page's order while numbers are handed out in order of discovery. 1 to 200
  // are taken and b201 onward were never listed, so the new button comes first with number 201.
  EXPECT_EQ(again["value"]["elements"][0], "[201] button \"new\"");
  // A reference may be written with or without the hash sign; the answer gives it without.
  EXPECT_EQ(act("describe", {{"ref", "#3"}}), ok({{"ref", "3"},
                                                  {"tag", "button"},
                                                  {"role", "button"},
                                                  {"name", "b3"},
                                                  {"download", false},
                                                  {"submits", false},
                                                  {"sensitive", false},
                                                  {"host", "127.0.0.1:" + std::to_string(server->port())}}));
  // The message repeats the reference as it was sent, hash sign included.
  EXPECT_EQ(act("describe", {{"ref", "#999"}}),
            failed("No element with ref #999 on this page. Read the page again to get fresh refs."));
  EXPECT_EQ(act("jump", nlohmann::json::object()), failed("Unknown browser step: jump"));

  // A navigation resets the references.
  open_tab("k", "/form");
  // The marks went away with the old page. Number 5 exists again only after the new page has been
  // read.
  EXPECT_EQ(act("describe", {{"ref", "5"}}),
            failed("No element with ref 5 on this page. Read the page again to get fresh refs."));
  read = act("read", nlohmann::json::object());
  const std::string away = server->url("/second");
  // Names come from the label, the aria-label, the placeholder, the name attribute or the text. A
  // private field is listed without its value, so neither hunter2 nor 1234 appears. The javascript
  // link shows no target, while the other link's relative address is written out in full.
  EXPECT_EQ(
      read["value"]["elements"],
      (nlohmann::json{
          "[1] input:password \"Password\" (private field: the user types this)",
          "[2] input:text \"PIN\" (private field: the user types this)", "[3] input:text \"spinner\" value=\"7\"",
          "[4] input:text \"passport\" (private field: the user types this)",
          "[5] input:text \"Your name\" value=\"Ann\"", "[6] select \"pick\"", "[7] input:checkbox \"Agree\" (checked)",
          "[8] link \"run\"", "[9] link \"away\" \u2192 " + away, "[10] button \"Send\""}))
      << read.dump();
  EXPECT_EQ(act("describe", {{"ref", "9"}})["value"]["download"], true);
  // A button in a form submits it unless it has another type, and this one has none.
  EXPECT_EQ(act("describe", {{"ref", "10"}})["value"]["submits"], true);
  const std::string private_text = "This is a private field (password, card or code). The user types it themselves.";
  for (const char* ref : {"1", "2", "4"})
    EXPECT_EQ(act("type", {{"ref", ref}, {"text", "x"}}), failed(private_text)) << ref;
  // The refusal must come before anything is written: the field keeps the value it had.
  EXPECT_EQ(js_in(tab, "return document.getElementById('pw').value"), ok("hunter2"));
  // A number is accepted as the text and typed as its digits.
  EXPECT_EQ(act("type", {{"ref", "3"}, {"text", 42}}), ok({{"ok", true}, {"name", "spinner"}}));
  EXPECT_EQ(js_in(tab, "return document.getElementById('spin').value"), ok("42"));
  // Without a text the field is emptied, which the next line confirms.
  EXPECT_EQ(act("type", {{"ref", "5"}}), ok({{"ok", true}, {"name", "Your name"}}));
  EXPECT_EQ(js_in(tab, "return document.getElementById('who').value"), ok(""));
  // Typing is not for a select. The check wants a failure with some explanation and leaves the
  // wording open.
  auto select = act("type", {{"ref", "6"}, {"text", "two"}});
  EXPECT_EQ(select["ok"], false);
  EXPECT_TRUE(select["error"].is_string() && !select["error"].get<std::string>().empty()) << select.dump();
  EXPECT_EQ(act("type", {{"ref", "5"}, {"text", "Bo"}}), ok({{"ok", true}, {"name", "Your name"}}));
  // Submitting from a field sends the form it belongs to. The page's own handler then puts the
  // typed Bo into the title.
  EXPECT_EQ(act("submit", {{"ref", "5"}}), ok({{"ok", true}}));
  EXPECT_TRUE(has_event("chat:browser-title", {{"tab", "k"}, {"title", "sent Bo"}}));
  EXPECT_EQ(act("click", {{"ref", "7"}}), ok({{"ok", true}, {"name", "Agree"}}));
  // The box starts out checked, so one click clears it.
  EXPECT_EQ(js_in(tab, "return document.getElementById('box').checked"), ok(false));

  // The pointer: drawn, then gone with the first press in the page.
  EXPECT_EQ(act("point", {{"ref", "10"}}), ok({{"ok", true}}));
  EXPECT_EQ(js_in(tab, "return !!document.getElementById('__tessivar_point')"), ok(true));
  const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-browser-point.png";
  std::optional<std::size_t> colours;
  // The ring shows around the button.
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && last_shot_has(0xffb547); }, 30s)) << shot_note;
  // This point is 600, 500 in the tab's page, away from the button at the top, so the press itself
  // removes the pointer.
  ASSERT_TRUE(click(700, 600));
  EXPECT_TRUE(
      eventually([&] { return js_in(tab, "return !!document.getElementById('__tessivar_point')") == ok(false); }, 10s));
  EXPECT_EQ(act("point", {{"ref", "10"}, {"note", "Press here"}}), ok({{"ok", true}}));
  EXPECT_EQ(act("clear", nullptr), ok({{"ok", true}}));
  EXPECT_EQ(js_in(tab, "return !!document.getElementById('__tessivar_point')"), ok(false));
  // Without arguments there is no reference to look up, and the step must answer with a failure.
  EXPECT_EQ(act("describe", nullptr)["ok"], false);

  // Long text is clipped with the note.
  open_tab("k", "/long");
  read = act("read", nlohmann::json::object());
  // Exactly 15000 characters are kept. The note starts on a line of its own after them.
  EXPECT_EQ(read["value"]["text"], std::string(15'000, 'x') + "\n[\u2026 the rest of the page is not shown]");
}

TEST_F(ChatBrowserWindowTest, APageBusyPastTheLimit) {
  Started hub = start_hub({});
  ASSERT_TRUE(js("return 1"));
  open_tab("k", "/second");
  // The timer's 200 milliseconds let this script return before the page starts its 13 second loop,
  // during which no other script can run in it.
  ASSERT_TRUE(js_in("chat-browser-k",
                    "setTimeout(() => { const end = Date.now() + 13000; while (Date.now() < end); }, 200); return 1"));
  // Makes sure that the loop has begun. The read then starts at about half a second and gives up
  // at about 10.5, while the page stays busy until about 13.2.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cmd("chat_browser_act", {{"tab", "k"}, {"op", "read"}, {"args", nlohmann::json::object()}}),
            failed("The page did not answer in 10 seconds. It may still be loading."));
}

}  // namespace
}  // namespace tessivar::testing
