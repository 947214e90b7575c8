// The browser tabs without a display, over the rig's recording web views:
// the own-page rule and the opening checks from their edge cases, the five
// commands, each tab handler's events, and the page kit's result handling
// with script runners that answer once, twice, never, late or wrongly.
#include "chat_browser/chat_browser.hpp"
#include "chat/chat.hpp"
#include "main_rig.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the browser tab code at three levels: the address, id and nonce functions directly, the
// page commands through a recording app, and act_with on hand-made script runners. Commands go
// through call, and their effects appear in order in the app's log, which notes_since cuts to the
// part a step added. A tab has to be opened before tab can return its view, whose handlers,
// failure and address the tests then use to play the shell's part. kDev is the development address
// passed to the checks, so its host and port count as the hub's own.
constexpr std::string_view kDev = "http://localhost:48485/";

// A result as (ok, value or error): comparable and printable.
using Seen = std::pair<bool, std::string>;
// Flattens a result so that gtest can compare and print it. The flag keeps a value and an error
// with the same text apart.
Seen seen(const Result<std::string, std::string>& r) { return r ? Seen{true, *r} : Seen{false, r.error()}; }
Seen good(std::string text) { return {true, std::move(text)}; }
Seen bad(std::string text) { return {false, std::move(text)}; }

TEST(ChatBrowserPages, TheOwnPageRule) {
  const struct {
    const char* url;
    std::optional<std::string_view> dev;
    bool own;
  } cases[] = {
      {"https://chatfile.localhost/x", std::nullopt, true},
      {"http://CHATFILE.LOCALHOST/", std::nullopt, true},
      {"http://ipc.localhost/", std::nullopt, true},
      {"http://asset.localhost/a.png", std::nullopt, true},
      {"tessivar://hub/", std::nullopt, true},
      {"https://hub/", std::nullopt, true},
      {"https://deep.hub/", std::nullopt, true},
      {"https://github.com/", std::nullopt, false},
      {"https://notchatfile.localhost/", std::nullopt, false},
      {"https://localhost:48485/", kDev, true},
      {"http://localhost:48485/page?x", kDev, true},
      {"http://localhost/", kDev, false},
      {"http://127.0.0.1:48485/", kDev, false},
      {"http://localhost:48485/", std::nullopt, false},
      {"http://localhost/", std::optional<std::string_view>("http://localhost/"), true},
      {"http://localhost:80/", std::optional<std::string_view>("http://localhost/"), true},
      {"x-dev://localhost/", std::optional<std::string_view>("x-dev://localhost/"), true},
      {"x-dev://localhost:5/", std::optional<std::string_view>("x-dev://localhost/"), false},
      {"not an address", kDev, false},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_browser::is_own_page(c.url, c.dev), c.own) << c.url;
  // A web page must be http or https and also not one of the hub's own. The refused addresses
  // below cover both reasons.
  EXPECT_TRUE(chat_browser::is_web_page("https://example.org/", kDev));
  for (const char* url : {"ftp://example.org/", "mailto:a@example.org", "https://chatfile.localhost/", "about:blank",
                          "http://localhost:48485/", "tessivar-key://new-tab/0"})
    EXPECT_FALSE(chat_browser::is_web_page(url, kDev)) << url;
}

TEST(ChatBrowserPages, TheOpeningChecks) {
  // The order of the checks shows in the messages. The tab id comes first: t_1 with an ftp address
  // is refused for its id. An accepted address comes back normalised, trimmed, with https added
  // when no scheme was given, a lower-case host and the space as %20. A bare localhost:48485 is
  // read as a host and port and then refused as the hub's own page.
  const struct {
    const char* tab;
    const char* url;
    std::pair<bool, std::string> answer;
  } cases[] = {
      {"t1", "example.org", good("https://example.org/")},
      {"t1", "  example.org \n", good("https://example.org/")},
      {"t-2", "http://localhost/", good("http://localhost/")},
      {"t1", "http://127.0.0.1:48485/", good("http://127.0.0.1:48485/")},
      {"t1", "HTTP://Example.ORG/a b", good("http://example.org/a%20b")},
      {"t1", "ftp://example.org/", bad("Only http and https pages can open here.")},
      {"t1", "file:///etc/passwd", bad("Only http and https pages can open here.")},
      {"t1", "javascript:alert(1)", bad("That is not a web address.")},
      {"t1", "https://exa mple.org/", bad("That is not a web address.")},
      {"t1", "localhost:48485", bad("Tessivar's own pages can't open in the browser.")},
      {"t1", "https://CHATFILE.localhost/x", bad("Tessivar's own pages can't open in the browser.")},
      {"abcdefghijklmnopqrstuvwxy", "example.org", bad("That is not a browser tab.")},
      {"", "example.org", bad("That is not a browser tab.")},
      {"Tab", "example.org", bad("That is not a browser tab.")},
      {"t_1", "ftp://x/", bad("That is not a browser tab.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seen(chat_browser::check_address(c.tab, c.url, kDev)), c.answer) << c.tab << " " << c.url;
  // The letters a to x are 24 characters, which still pass; the table above adds a y and is
  // refused at 25.
  EXPECT_TRUE(chat_browser::valid_tab_id("abcdefghijklmnopqrstuvwx"));
}

TEST(ChatBrowserPages, TheNonceAndTheKeyScript) {
  const std::string a = chat_browser::new_nonce(), b = chat_browser::new_nonce();
  EXPECT_EQ(a.size(), 16u);
  // No character outside the lower-case hex digits was found, so the nonce can stand in a quoted
  // script string and in an address without escaping.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  const std::string script = chat_browser::key_script(a);
  EXPECT_NE(script.find("\"" + a + "\""), std::string::npos);
  // The placeholder must be gone entirely. A copy left in the script would not match the nonce the
  // tab's handler compares with.
  EXPECT_EQ(script.find("__NONCE__"), std::string::npos);
}

class ChatBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override { chat::reset_for_tests(); }

  // A command that gives no answer becomes a failed Answer, so the comparison in the test fails
  // with a readable text instead of an empty optional being read.
  main::Answer call(std::string_view name, const nlohmann::json& args) {
    return call_page(app, command(name, args)).value_or(main::Answer{false, "no answer"});
  }
  main::Answer open(std::string tab, std::string url) {
    return call("chat_browser_open", {{"tab", tab}, {"url", url}});
  }
  // Throws when there is no such view, so a missing tab ends the test with its name and not with a
  // null dereference. Look the view up again after closing and reopening a tab instead of keeping
  // the reference.
  RecordingApp::RecordingView& tab(std::string_view id) {
    auto* view = app.recorded_view("chat-browser-" + std::string(id));
    if (view == nullptr) throw std::runtime_error("no tab " + std::string(id));
    return *view;
  }
  // Returns the log entries from index from onward. The index is capped at the log's size, so the
  // iterator cannot pass the end: with two entries, 2 or 5 both give an empty list.
  std::vector<std::string> notes_since(std::size_t from) {
    auto all = app.log();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // Declared before the app, so the home folder exists when the app is constructed and is
  // destroyed after it.
  TempHome home;
  RecordingApp app;
};

TEST_F(ChatBrowserTest, OpeningCreatesAHiddenTabThenNavigatesIt) {
  // The answer is JSON text, hence the quotes inside the expected value. It carries the normalised
  // address, not the one typed.
  EXPECT_EQ(open("t1", " example.org "), value("\"https://example.org/\""));
  EXPECT_EQ(app.log(),
            (std::vector<std::string>{"create chat-browser-t1 https://example.org/", "chat-browser-t1 hide"}));
  auto& view = tab("t1");
  EXPECT_EQ(view.declaration.data_dir, home.path() / ".tessivar" / "hub-chat" / "browser");
  struct stat st {};
  // The folder must already exist on disk once the tab is open.
  ASSERT_EQ(::stat(view.declaration.data_dir.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be access for the owner alone, since the
  // folder holds the browser's data.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(view.declaration.page_script.find("tessivar-key://"), std::string::npos);

  // Again: the same tab goes there and stays as it was.
  const auto before = app.log().size();
  EXPECT_EQ(open("t1", "https://example.org/two"), value("\"https://example.org/two\""));
  // A single navigate and neither create nor hide: a tab that is already on screen must not vanish
  // because it gets a new address.
  EXPECT_EQ(notes_since(before), (std::vector<std::string>{"chat-browser-t1 navigate https://example.org/two"}));
  EXPECT_EQ(call("chat_browser_url", {{"tab", "t1"}}), value("\"https://example.org/two\""));

  // The shell's failures are the answers.
  view.failure = "the view is gone";
  EXPECT_EQ(open("t1", "example.org"), rejected("the view is gone"));
  app.create_failure = "no more views";
  // t1 already has a view and would only navigate, so it takes a new id to reach the creation
  // failure.
  EXPECT_EQ(open("t2", "example.org"), rejected("no more views"));
  // Cleared first, so that the next refusal can come only from the missing window.
  app.create_failure.reset();
  app.has_window = false;
  EXPECT_EQ(open("t3", "example.org"), rejected("The chat window is not open."));
  // The window is still missing here, yet the answer is about the id: the id is checked before the
  // window.
  EXPECT_EQ(open("T3", "example.org"), rejected("That is not a browser tab."));
}

TEST_F(ChatBrowserTest, PlacingHistoryAddressAndClosing) {
  ASSERT_EQ(open("t1", "example.org"), value("\"https://example.org/\""));
  // A tab is shown when it is asked to be visible and both sides are at least 2. So 2 by 2 is
  // placed and shown, while a width of 1.9 or a height of 1 hides it. When it is hidden, no
  // position or size is sent.
  const struct {
    nlohmann::json args;
    std::vector<std::string> notes;
  } bounds[] = {
      {{{"x", 10}, {"y", 20.5}, {"width", 300}, {"height", 200}, {"visible", true}},
       {"chat-browser-t1 position 10.000000 20.500000", "chat-browser-t1 size 300.000000 200.000000",
        "chat-browser-t1 show"}},
      {{{"x", 0}, {"y", 0}, {"width", 2}, {"height", 2}, {"visible", true}},
       {"chat-browser-t1 position 0.000000 0.000000", "chat-browser-t1 size 2.000000 2.000000",
        "chat-browser-t1 show"}},
      {{{"x", 0}, {"y", 0}, {"width", 1.9}, {"height", 300}, {"visible", true}}, {"chat-browser-t1 hide"}},
      {{{"x", 0}, {"y", 0}, {"width", 300}, {"height", 1}, {"visible", true}}, {"chat-browser-t1 hide"}},
      {{{"x", 0}, {"y", 0}, {"width", 300}, {"height", 300}, {"visible", false}}, {"chat-browser-t1 hide"}},
  };
  for (const auto& b : bounds) {
    // A copy, because the tab id is added to the shared row's arguments.
    nlohmann::json args = b.args;
    args["tab"] = "t1";
    const auto before = app.log().size();
    EXPECT_EQ(call("chat_browser_bounds", args), value("null")) << args.dump();
    EXPECT_EQ(notes_since(before), b.notes) << args.dump();
  }
  // A number in quotes is not converted. The command is refused with the argument's name before
  // any placing is done.
  EXPECT_EQ(
      call("chat_browser_bounds",
           {{"tab", "t1"}, {"x", "1"}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}}),
      rejected("invalid args `x` for command `chat_browser_bounds`: invalid type: string \"1\", expected a number"));

  // Reload is a call on the view, while the other three actions run a line of script in the page.
  // Action names are case-sensitive, and an unknown one must leave the log untouched.
  const struct {
    const char* action;
    main::Answer answer;
    std::vector<std::string> notes;
  } steps[] = {
      {"back", value("null"), {"chat-browser-t1 run history.back()"}},
      {"forward", value("null"), {"chat-browser-t1 run history.forward()"}},
      {"reload", value("null"), {"chat-browser-t1 reload"}},
      {"stop", value("null"), {"chat-browser-t1 run window.stop()"}},
      {"Back", rejected("Unknown browser action: Back"), {}},
  };
  for (const auto& s : steps) {
    const auto before = app.log().size();
    EXPECT_EQ(call("chat_browser_nav", {{"tab", "t1"}, {"action", s.action}}), s.answer) << s.action;
    EXPECT_EQ(notes_since(before), s.notes) << s.action;
  }

  // A missing or invalid tab: nothing happens, and each command answers its way.
  for (const char* missing : {"t9", "", "T1", "abcdefghijklmnopqrstuvwxy"}) {
    // An id that could not belong to a tab is treated here like a tab that is not open, unlike in
    // chat_browser_open, which names the bad id. Actions that need a page are refused, the address
    // is empty, and closing or placing quietly succeeds, so the page can send those two after a
    // tab has gone.
    EXPECT_EQ(call("chat_browser_nav", {{"tab", missing}, {"action", "back"}}), rejected("The browser is not open."));
    EXPECT_EQ(call("chat_browser_url", {{"tab", missing}}), value("\"\""));
    EXPECT_EQ(call("chat_browser_close", {{"tab", missing}}), value("null"));
    EXPECT_EQ(call("chat_browser_bounds",
                   {{"tab", missing}, {"x", 0}, {"y", 0}, {"width", 9}, {"height", 9}, {"visible", true}}),
              value("null"));
    EXPECT_EQ(call("chat_browser_act", {{"tab", missing}, {"op", "read"}, {"args", nullptr}}),
              rejected("The browser is not open. Open a page first."));
  }
  // An address that does not parse and one the view does not have both answer as the empty string,
  // not as an error.
  tab("t1").address = "not an address";
  EXPECT_EQ(call("chat_browser_url", {{"tab", "t1"}}), value("\"\""));
  tab("t1").address.reset();
  EXPECT_EQ(call("chat_browser_url", {{"tab", "t1"}}), value("\"\""));

  tab("t1").failure = "cannot";
  EXPECT_EQ(call("chat_browser_nav", {{"tab", "t1"}, {"action", "reload"}}), rejected("cannot"));
  // A failed close keeps the tab: the next line still finds it, and a second close then succeeds.
  EXPECT_EQ(call("chat_browser_close", {{"tab", "t1"}}), rejected("cannot"));
  tab("t1").failure.reset();
  EXPECT_EQ(call("chat_browser_close", {{"tab", "t1"}}), value("null"));
  EXPECT_EQ(app.recorded_view("chat-browser-t1"), nullptr);
}

TEST_F(ChatBrowserTest, TheTabHandlersAndTheirEvents) {
  ASSERT_EQ(open("t1", "example.org"), value("\"https://example.org/\""));
  app::ChildWebView& d = tab("t1").declaration;
  // The nonce is in the key script only: take it from there.
  const std::string& script = d.page_script;
  // The searched text is 15 characters long, so adding 15 lands on the first of the nonce's 16
  // digits.
  const auto quote = script.find("const nonce = \"") + 15;
  // Copied out, because the script belongs to a view that is closed before the nonce is compared
  // again.
  const std::string nonce = script.substr(quote, 16);
  const auto before = app.log().size();

  const struct {
    std::string url;
    bool allowed;
  } navigations[] = {
      {"https://example.org/next", true},
      {"http://127.0.0.1:48485/", true},
      {"mailto:a@example.org", false},
      {"https://chatfile.localhost/x", false},
      {"http://localhost:48485/", false},
      {"tessivar://hub/", false},
      {"chatfile://localhost/%2Fetc%2Fpasswd", false},
      {"about:blank", false},
      {"tessivar-key://close-tab/" + nonce, false},
      {"tessivar-key://address//" + nonce + "/", false},
      {"tessivar-key://close-tab/0000000000000000", false},
      {"tessivar-key://open-everything/" + nonce, false},
      {"tessivar-key:///" + nonce, false},
  };
  for (const auto& n : navigations) EXPECT_EQ(d.on_navigation(n.url), n.allowed) << n.url;
  // The flag is true when a load starts and false when it ends, and it becomes the loading field
  // of the event.
  d.on_page_load("https://example.org/next", true);
  d.on_page_load("https://example.org/next", false);
  d.on_title_changed("Next \"page\"");
  d.on_download("https://example.org/file.zip");
  d.on_shortcut("next-tab");
  d.on_new_window("https://example.org/popup");
  d.on_new_window("mailto:a@example.org");
  // The comparison is exact, so it also proves the silence: refused navigations, wrong nonces and
  // the mailto pop-up leave no entry. Before each key event the focus goes to the main view,
  // whether the key came by address or by shortcut. The web pop-up becomes a navigation of the
  // same tab.
  EXPECT_EQ(notes_since(before),
            (std::vector<std::string>{
                "main focus",
                R"(event chat:browser-key {"action":"close-tab","tab":"t1"})",
                "main focus",
                R"(event chat:browser-key {"action":"address","tab":"t1"})",
                R"(event chat:browser {"loading":true,"tab":"t1","url":"https://example.org/next"})",
                R"(event chat:browser {"loading":false,"tab":"t1","url":"https://example.org/next"})",
                R"(event chat:browser-title {"tab":"t1","title":"Next \"page\""})",
                R"(event chat:browser-download {"tab":"t1","url":"https://example.org/file.zip"})",
                "main focus",
                R"(event chat:browser-key {"action":"next-tab","tab":"t1"})",
                "chat-browser-t1 navigate https://example.org/popup",
            }));
  // A tab made again under the same id gets a new nonce.
  ASSERT_EQ(call("chat_browser_close", {{"tab", "t1"}}), value("null"));
  ASSERT_EQ(open("t1", "example.org"), value("\"https://example.org/\""));
  // The old nonce must not work in the new tab, so a page that learned it earlier gains nothing by
  // it.
  EXPECT_EQ(tab("t1").declaration.page_script.find(nonce), std::string::npos);
}

// ---- the page kit's result handling ----

Seen act(RecordingApp& app, chat_browser::ScriptRunner run, std::string op = "read",
         nlohmann::json args = nlohmann::json::object(), std::chrono::milliseconds limit = 200ms) {
  // The step runs on the app's own event loop while the test thread waits for the future.
  auto done = start_future(app.runtime().io(), chat_browser::act_with(std::move(run), op, args, limit));
  // A guard against a step that never finishes. It must stay longer than any limit passed in, the
  // longest being 20 seconds, or the guard would hide the step's own answer.
  if (done.wait_for(30s) != std::future_status::ready) return bad("no answer");
  auto result = done.get();
  return result ? seen(*result) : bad("no result");
}

// A runner that answers each of `results` at once, in order.
chat_browser::ScriptRunner answering(std::vector<std::string> results) {
  // The list is captured by copy, since the runner is used after this function has returned. The
  // answers arrive before the runner itself returns, so the waiting side must accept a result that
  // is there before it starts to wait.
  return [results](const std::string&, std::function<void(std::string)> done) -> Status<std::string> {
    for (const auto& r : results) done(r);
    return Ok{};
  };
}

TEST_F(ChatBrowserTest, TheKitsAnswerIsReadOnce) {
  // A runner delivers JSON text whose value is a string, and that string holds the kit's JSON, so
  // the answer is decoded twice. Rows whose outer value is an object, 42 or null, or that have
  // trailing text or a vertical tab, fail at the first step; not json fails at the second with the
  // parser's message. An error field counts as a failure only when it is a string, so the number 5
  // passes through as a value. With no result the callback is dropped uncalled, which is reported
  // at once as a closed page.
  const struct {
    std::vector<std::string> results;
    std::pair<bool, std::string> answer;
  } cases[] = {
      {{R"("{\"ok\":true,\"name\":\"Go\"}")"}, good(R"({"name":"Go","ok":true})")},
      {{" \t\r\n\"[1,2]\"\n"}, good("[1,2]")},
      {{R"("{\"error\":\"No element with ref 9 on this page.\"}")"}, bad("No element with ref 9 on this page.")},
      {{R"("{\"error\":5}")"}, good(R"({"error":5})")},
      {{R"("\"first\"")", R"("\"second\"")"}, good("\"first\"")},
      {{R"({"ok":true})"}, bad("The page gave an answer that could not be read.")},
      {{"42"}, bad("The page gave an answer that could not be read.")},
      {{"null"}, bad("The page gave an answer that could not be read.")},
      {{R"("a" "b")"}, bad("The page gave an answer that could not be read.")},
      {{"\v\"{}\""}, bad("The page gave an answer that could not be read.")},
      {{R"("not json")"}, bad(json::parse("not json").error().text())},
      {{}, bad("The page closed before it answered.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(act(app, answering(c.results)), c.answer) << (c.results.empty() ? "" : c.results[0]);

  // When the runner itself fails, its error is the answer and there is no waiting for a callback.
  auto refusing = [](const std::string&, std::function<void(std::string)>) -> Status<std::string> {
    return Err(std::string("the view refused the script"));
  };
  EXPECT_EQ(act(app, refusing), bad("the view refused the script"));
}

TEST_F(ChatBrowserTest, NoAnswerInTimeAndALateOne) {
  // Holds the callback beyond the step's time limit, so that the test can call it when the step is
  // already over.
  std::function<void(std::string)> kept;
  auto keeping = [&](const std::string&, std::function<void(std::string)> done) -> Status<std::string> {
    kept = std::move(done);
    return Ok{};
  };
  // The message is a fixed text: it names 10 seconds although this call waits 100 milliseconds.
  EXPECT_EQ(act(app, keeping, "read", {}, 100ms),
            bad("The page did not answer in 10 seconds. It may still be loading."));
  // Proves that the runner was really called, and that the next line does not call an empty
  // function.
  ASSERT_TRUE(kept);
  kept("\"{}\"");  // dropped: nobody waits any more
  kept = nullptr;

  // An answer from another thread after a while still counts.
  std::thread later;
  auto slow = [&](const std::string&, std::function<void(std::string)> done) -> Status<std::string> {
    later = std::thread([done = std::move(done)] {
      std::this_thread::sleep_for(50ms);
      done("\"7\"");
    });
    return Ok{};
  };
  // The 20 second limit leaves ample room for the 50 millisecond delay, so a slow machine does not
  // turn this into a timeout.
  EXPECT_EQ(act(app, slow, "read", {}, 20s), good("7"));
  // Needed before the thread object goes out of scope, because destroying a joinable thread ends
  // the program.
  later.join();
}

TEST_F(ChatBrowserTest, TheCallScriptCarriesTheKitTheStepAndItsArguments) {
  std::string seen;
  auto recording = [&](const std::string& script, std::function<void(std::string)> done) -> Status<std::string> {
    seen = script;
    done("\"{}\"");
    return Ok{};
  };
  // The quote in the step name must arrive escaped, or it would end the string in the script. The
  // text argument holds U+2028, a line separator; the check below stops just before it and so does
  // not fix how it is written.
  ASSERT_EQ(act(app, recording, "ty\"pe", {{"ref", "#3"}, {"text", "a\u2028b"}}), good("{}"));
  EXPECT_NE(seen.find(std::string(chat_browser::page_kit())), std::string::npos);
  EXPECT_NE(seen.find(R"(__tessivarKit("ty\"pe", {"ref":"#3","text":"a)"), std::string::npos)
      << seen.substr(seen.size() - 300);
  // The script is one function expression called on the spot, so its return value is the script's
  // result and its names stay out of the page.
  EXPECT_TRUE(seen.starts_with("(() => {")) << seen.substr(0, 40);
  EXPECT_TRUE(seen.ends_with("})()"));

  // Through the command, in the tab's own view.
  ASSERT_EQ(open("t1", "example.org"), value("\"https://example.org/\""));
  // The command blocks until the page answers, so it runs on another thread while this one plays
  // the page.
  auto answer = std::async(std::launch::async, [&] {
    return call("chat_browser_act", {{"tab", "t1"}, {"op", "clear"}, {"args", nullptr}});
  });
  ASSERT_TRUE(eventually([&] { return !tab("t1").pending.empty(); }, 10s));
  // Answers as a web view would, with a JSON string that contains the kit's JSON. The command then
  // returns the inner object.
  tab("t1").pending.front()("\"{\\\"ok\\\":true}\"");
  tab("t1").pending.clear();
  EXPECT_EQ(answer.get(), value(R"({"ok":true})"));
}

}  // namespace
}  // namespace tessivar::testing
