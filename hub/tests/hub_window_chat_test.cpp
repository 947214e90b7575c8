// The chat screen in the hub's own window (WebKitGTK under a virtual
// display) against the real engine: a message answered by the engine's
// refusal (no local runtime is installed), the turn saved and listed
// through the hub's own commands, a dropped folder joining the chat as a
// chip, and a screenshot of the drawn screen.
#include "doubles/fake_runtime.hpp"
#include "main/command_table.hpp"
#include "paths/paths.hpp"
#include "support/free_port.hpp"
#include "window_rig.hpp"
#include "xdnd_drop.hpp"

#include <csignal>

namespace tessivar::testing {
namespace {

using HubWindowChatTest = HubWindowTest;

// A PDF of one page per text, in the standard Helvetica.
std::string pdf_of_pages(const std::vector<std::string>& texts) {
  std::vector<std::string> objects;
  const std::size_t font = 3 + texts.size() * 2;
  std::string kids;
  for (std::size_t i = 0; i < texts.size(); ++i) kids += (i ? " " : "") + std::to_string(3 + i * 2) + " 0 R";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(texts.size()) + " >>");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string stream = "BT /F1 18 Tf 20 100 Td (" + texts[i] + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(4 + i * 2) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    std::string number = std::to_string(at);
    out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The chat against the local runtime's double: installed where the hub's
// engine looks for its runtime and answering on a port of the test's own,
// with the engine's active model set once the chat is live.
class HubWindowChatRuntimeTest : public HubWindowTest {
 protected:
  static constexpr const char* kModel = "qwen3.5:0.8b";

  static nlohmann::json scenario_with(nlohmann::json openai) {
    return {{"models", nlohmann::json::array({{{"name", kModel}, {"size", 1000}}})}, {"openai", std::move(openai)}};
  }

  // The double, installed and answering.
  void start_runtime(const nlohmann::json& openai) {
    runtime.write_scenario(scenario_with(openai));
    ASSERT_TRUE(doubles::FakeRuntime::install(paths::runtime_dir()));
    ASSERT_TRUE(runtime.start(runtime_port, home.path() / "runtime.log", 60s));
  }

  // Once the hub runs: its window shown, the chat live, the model active.
  void chat_live() {
    ASSERT_TRUE(eventually([&] { return (shown = window(true)).has_value(); }, 30s));
    ASSERT_TRUE(eventually([&] { return composer_on(); }, 60s));
    const std::string secret = hub_secret();
    ASSERT_FALSE(secret.empty());
    HttpReply active = call(port, {"POST",
                                   "/engine/v1/llm/active",
                                   secret,
                                   {{"content-type", "application/json"}},
                                   nlohmann::json{{"model", kModel}}.dump(),
                                   {}});
    ASSERT_EQ(active.status, 200) << active.body;
  }

  nlohmann::json value(const std::string& body) {
    auto answer = js(body);
    return answer && (*answer)["ok"] == true ? (*answer)["value"] : nlohmann::json();
  }
  bool composer_on() {
    return value("return !!document.querySelector('textarea[aria-label=\"Message\"]:not([disabled])')") == true;
  }
  // The text into the composer (as typing does), then Send when `send`.
  bool type(const std::string& text, bool send = true) {
    return value(
               "const box = document.querySelector('textarea[aria-label=\"Message\"]');"
               " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, " +
               nlohmann::json(text).dump() +
               "); box.dispatchEvent(new Event('input', { bubbles: true }));"
               " await new Promise((done) => requestAnimationFrame(done));" +
               (send ? std::string(" document.querySelector('button[aria-label=\"Send\"]').click();") : "") +
               " return 1") == 1;
  }
  // The answers' texts, error lines and feet, in order.
  nlohmann::json answers() {
    return value(
        "return [...document.querySelectorAll('.chat-answer')].map((row) => ({ text: "
        "row.querySelector('.answer-text')?.textContent ?? '', error: row.querySelector('.chat-error')?.textContent ?? "
        "null, stopped: !!row.querySelector('.chat-stopped'), model: row.querySelector('.chat-model')?.textContent ?? "
        "null, busy: row.getAttribute('aria-busy') === 'true' }))");
  }
  // Both themes' screenshots of the window as it stands.
  // Each is checked to show its theme's canvas colour, so the picture is
  // the theme's and not the last one's still on screen.
  void screenshots(const std::string& name) {
    const struct {
      std::string theme;
      std::uint32_t canvas;
    } themes[] = {{"dark", 0x0e0e0d}, {"light", 0xf7f6f3}};
    for (const auto& t : themes) {
      ASSERT_EQ(value("localStorage.setItem('tessivar.theme', '" + t.theme +
                      "'); window.dispatchEvent(new CustomEvent('tessivar:appearance')); return 1"),
                1);
      ASSERT_TRUE(eventually([&] { return value("return document.documentElement.dataset.theme") == t.theme; }, 10s));
      const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / (name + "-" + t.theme + ".png");
      std::optional<std::size_t> colours;
      EXPECT_TRUE(
          eventually([&] { return (colours = screenshot(png)) && *colours > 200 && last_shot_has(t.canvas); }, 60s))
          << shot_note;
    }
  }

  doubles::FakeRuntime runtime{home.path()};
  const std::uint16_t runtime_port = claim_free_port();
  ScopedEnv port_of_runtime{"TESSIVAR_TEST_PORT_RUNTIME", std::to_string(runtime_port)};
  ScopedEnv runtime_scenario{doubles::kFakeRuntimeScenarioEnv, runtime.scenario_path().string()};
  std::optional<unsigned long> shown;
};

// The hub's web view has no iteration of a ReadableStream, which the PDF
// reader's text extraction uses: a two-page PDF dropped on the window goes
// to the model page by page all the same, as the local runtime's double
// receives it; the file's chip carries no name-only mark. Screenshots in
// both themes.
TEST_F(HubWindowChatRuntimeTest, ADroppedPdfReachesTheModelPageByPage) {
  ASSERT_NO_FATAL_FAILURE(start_runtime({{"pieces", {"Read", " both", " pages."}}}));
  Started hub = start_hub({});
  ASSERT_NO_FATAL_FAILURE(chat_live());
  EXPECT_EQ(value("return typeof ReadableStream.prototype[Symbol.asyncIterator]"), "undefined")
      << "this web view iterates streams by itself now: the page's own iteration is not what is tested";

  const fs::path pdf = work("plan.pdf");
  fs::create_directories(pdf.parent_path());
  std::ofstream(pdf, std::ios::binary) << pdf_of_pages({"Alpha page words", "Beta page words"});
  std::string why;
  ASSERT_TRUE(xdnd_drop(display->display, *shown, 500, 400, main::file_uri(pdf) + "\r\n", why)) << why;
  ASSERT_TRUE(eventually(
      [&] {
        return value("return document.querySelector('.composer-files .chat-file')?.dataset.state ?? null") == "text";
      },
      60s))
      << value("return document.querySelector('.composer-files')?.outerHTML ?? null");
  EXPECT_EQ(value("return document.querySelectorAll('.composer-files .chat-file-note').length"), 0);

  ASSERT_TRUE(type("Sum up the plan"));
  EXPECT_TRUE(eventually(
      [&] {
        return value("return document.querySelector('.chat-answer .answer-text')?.textContent") == "Read both pages.";
      },
      60s));
  auto chats = runtime.requests("/v1/chat/completions");
  ASSERT_FALSE(chats.empty());
  auto sent = json::parse(chats.back().body);
  ASSERT_TRUE(sent);
  const std::string user = (*sent)["messages"].back()["content"].get<std::string>();
  for (const char* piece : {"Sum up the plan", "Attached file: plan.pdf", "--- Page 1 of 2 ---", "Alpha page words",
                            "--- Page 2 of 2 ---", "Beta page words"})
    EXPECT_NE(user.find(piece), std::string::npos) << piece << " in " << user;

  screenshots("hub-window-chat-pdf");
}

// In the hub's own web view: an answer the runtime ends without its end
// ("[DONE]" or a finish_reason) is marked cut, a stopped one "Stopped";
// with the engine killed mid-answer the answer is cut, the sidebar leaves
// "Engine awake" for the connection's line, the composer holds what was
// typed while the hub starts the engine again, then sends it, answered
// under the model's catalog name.
TEST_F(HubWindowChatRuntimeTest, CutAndStoppedAnswersAndAnEngineKilledMidChat) {
  const std::string broken = "The answer stopped before it was finished.";
  const nlohmann::json slow = {{"pieces",
                                [] {
                                  nlohmann::json pieces = nlohmann::json::array();
                                  for (int i = 0; i < 80; ++i) pieces.push_back("p" + std::to_string(i) + " ");
                                  return pieces;
                                }()},
                               {"delay_ms", 150}};
  ASSERT_NO_FATAL_FAILURE(start_runtime(slow));
  Started hub = start_hub({});
  ASSERT_NO_FATAL_FAILURE(chat_live());

  // Cut: two pieces, then a clean end without the stream's end.
  std::string cut;
  for (const char* piece : {"Line 1", " of 59"})
    cut += "data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump() + "\n\n";
  nlohmann::json scenario = scenario_with(slow);
  scenario["replies"] = {{{"path", "/v1/chat/completions"},
                          {"method", "POST"},
                          {"times", 1},
                          {"status", 200},
                          {"content_type", "text/event-stream"},
                          {"body", cut}}};
  runtime.write_scenario(scenario);
  ASSERT_TRUE(type("Count to 59"));
  ASSERT_TRUE(eventually([&] { return answers().size() == 1 && answers()[0]["busy"] == false; }, 60s)) << answers();
  EXPECT_EQ(answers()[0]["text"], "Line 1 of 59");
  EXPECT_EQ(answers()[0]["error"], broken);
  EXPECT_EQ(answers()[0]["stopped"], false);

  // Stopped mid-answer.
  ASSERT_TRUE(type("Talk slowly"));
  ASSERT_TRUE(eventually([&] { return answers().size() == 2 && answers()[1]["text"] != ""; }, 60s)) << answers();
  ASSERT_EQ(value("document.querySelector('button[aria-label=\"Stop\"]').click(); return 1"), 1);
  ASSERT_TRUE(eventually([&] { return answers()[1]["busy"] == false; }, 30s)) << answers();
  EXPECT_EQ(answers()[1]["stopped"], true);
  EXPECT_EQ(answers()[1]["error"], nullptr);
  screenshots("hub-window-chat-marks");

  // The engine killed mid-answer, the next question typed meanwhile; what
  // the sidebar's line says from then on is kept by the page.
  ASSERT_TRUE(type("And a slow one"));
  ASSERT_TRUE(eventually([&] { return answers().size() == 3 && answers()[2]["text"] != ""; }, 60s)) << answers();
  ASSERT_EQ(
      value(
          "window.__lines = []; const line = () => document.querySelector('.engine-status-line');"
          " new MutationObserver(() => window.__lines.push(line()?.textContent))"
          ".observe(document.querySelector('.engine-status'), { subtree: true, childList: true, characterData: true });"
          " return 1"),
      1);
  ASSERT_TRUE(type("After the break", false));
  auto engine = platform::port_owner(port);
  ASSERT_TRUE(engine);
  ::kill(static_cast<pid_t>(*engine), SIGKILL);
  ASSERT_TRUE(eventually([&] { return answers()[2]["busy"] == false; }, 30s)) << answers();
  EXPECT_EQ(answers()[2]["error"], broken);
  // The hub starts the engine again; the typed message waits for it.
  ASSERT_TRUE(engine_listens());
  ASSERT_TRUE(eventually([&] { return composer_on(); }, 60s));
  EXPECT_EQ(value("return document.querySelector('textarea[aria-label=\"Message\"]').value"), "After the break");
  const nlohmann::json lines = value("return window.__lines");
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Waking the Engine") != lines.end()) << lines;
  runtime.write_scenario(scenario_with({{"pieces", {"Back", " again."}}}));
  ASSERT_EQ(value("document.querySelector('button[aria-label=\"Send\"]').click(); return 1"), 1);
  ASSERT_TRUE(eventually([&] { return answers().size() == 4 && answers()[3]["text"] == "Back again."; }, 60s))
      << answers();
  EXPECT_EQ(answers()[3]["model"], "Qwen3.5 0.8B");
}

TEST_F(HubWindowChatTest, AMessageItsRefusalTheSavedListAndADroppedFolder) {
  Started hub = start_hub({});
  std::optional<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return (shown = window(true)).has_value(); }, 30s));
  auto value = [&](const std::string& body) -> nlohmann::json {
    auto answer = js(body);
    return answer && (*answer)["ok"] == true ? (*answer)["value"] : nlohmann::json();
  };
  // Live once the engine is ready: the composer is on.
  ASSERT_TRUE(eventually(
      [&] {
        return value("return !!document.querySelector('textarea[aria-label=\"Message\"]:not([disabled])')") == true;
      },
      60s));
  EXPECT_EQ(value("return document.querySelector('.chat-empty')?.textContent"),
            "Ask anything, or add a folder or files to work with.");

  ASSERT_EQ(value("const box = document.querySelector('textarea[aria-label=\"Message\"]');"
                  " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Hello "
                  "<b>there</b>');"
                  " box.dispatchEvent(new Event('input', { bubbles: true }));"
                  " await new Promise((done) => requestAnimationFrame(done));"
                  " document.querySelector('button[aria-label=\"Send\"]').click(); return 1"),
            1);
  EXPECT_TRUE(eventually(
      [&] {
        return value("return document.querySelector('.chat-answer .chat-error')?.textContent") ==
               "Install the local runtime first.";
      },
      30s));
  EXPECT_EQ(value("return document.querySelector('.chat-user .chat-user-text')?.textContent"), "Hello <b>there</b>");
  EXPECT_EQ(value("return document.querySelectorAll('.chat-screen b').length"), 0);
  // Saved by the hub after the turn, and listed.
  EXPECT_TRUE(eventually(
      [&] { return value("return document.querySelector('.chat-saved-open')?.textContent") == "Hello <b>there</b>"; },
      30s));
  const fs::path conversations = home.path() / ".tessivar" / "hub-chat" / "conversations";
  EXPECT_TRUE(eventually([&] { return fs::exists(conversations) && !fs::is_empty(conversations); }, 10s));

  const fs::path folder = work("project notes");
  fs::create_directories(folder);
  std::ofstream(folder / "plan.md") << "# Plan";
  std::string why;
  ASSERT_TRUE(xdnd_drop(display->display, *shown, 500, 400, main::file_uri(folder) + "\r\n", why)) << why;
  EXPECT_TRUE(eventually(
      [&] { return value("return document.querySelector('.folder-chip')?.textContent") == "project notes"; }, 30s));

  const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-chat.png";
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && *colours > 200; }, 60s)) << shot_note;
}

}  // namespace
}  // namespace tessivar::testing
