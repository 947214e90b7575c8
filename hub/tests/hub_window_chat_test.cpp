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

// The hub's web view has no iteration of a ReadableStream, which the PDF
// reader's text extraction uses: a two-page PDF dropped on the window goes
// to the model page by page all the same, as the local runtime's double
// receives it; the file's chip carries no name-only mark. Screenshots in
// both themes.
TEST_F(HubWindowChatTest, ADroppedPdfReachesTheModelPageByPage) {
  const std::string model = "qwen3.5:0.8b";
  doubles::FakeRuntime runtime(home.path());
  runtime.write_scenario({{"models", nlohmann::json::array({{{"name", model}, {"size", 1000}}})},
                          {"openai", {{"pieces", {"Read", " both", " pages."}}}}});
  const std::uint16_t runtime_port = claim_free_port();
  // The hub's engine finds the double installed and answering on its port.
  ScopedEnv port_of_runtime{"TESSIVAR_TEST_PORT_RUNTIME", std::to_string(runtime_port)};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, runtime.scenario_path().string()};
  ASSERT_TRUE(doubles::FakeRuntime::install(paths::runtime_dir()));
  ASSERT_TRUE(runtime.start(runtime_port, home.path() / "runtime.log", 60s));

  Started hub = start_hub({});
  std::optional<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return (shown = window(true)).has_value(); }, 30s));
  auto value = [&](const std::string& body) -> nlohmann::json {
    auto answer = js(body);
    return answer && (*answer)["ok"] == true ? (*answer)["value"] : nlohmann::json();
  };
  ASSERT_TRUE(eventually(
      [&] {
        return value("return !!document.querySelector('textarea[aria-label=\"Message\"]:not([disabled])')") == true;
      },
      60s));
  const std::string secret = hub_secret();
  ASSERT_FALSE(secret.empty());
  HttpReply active = call(port, {"POST", "/engine/v1/llm/active", secret, {{"content-type", "application/json"}},
                                 nlohmann::json{{"model", model}}.dump(), {}});
  ASSERT_EQ(active.status, 200) << active.body;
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

  ASSERT_EQ(value("const box = document.querySelector('textarea[aria-label=\"Message\"]');"
                  " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Sum up "
                  "the plan');"
                  " box.dispatchEvent(new Event('input', { bubbles: true }));"
                  " await new Promise((done) => requestAnimationFrame(done));"
                  " document.querySelector('button[aria-label=\"Send\"]').click(); return 1"),
            1);
  EXPECT_TRUE(eventually(
      [&] { return value("return document.querySelector('.chat-answer .answer-text')?.textContent") == "Read both pages."; },
      60s));
  auto chats = runtime.requests("/v1/chat/completions");
  ASSERT_FALSE(chats.empty());
  auto sent = json::parse(chats.back().body);
  ASSERT_TRUE(sent);
  const std::string user = (*sent)["messages"].back()["content"].get<std::string>();
  for (const char* piece : {"Sum up the plan", "Attached file: plan.pdf", "--- Page 1 of 2 ---", "Alpha page words",
                            "--- Page 2 of 2 ---", "Beta page words"})
    EXPECT_NE(user.find(piece), std::string::npos) << piece << " in " << user;

  for (const std::string theme : {"dark", "light"}) {
    ASSERT_EQ(value("localStorage.setItem('tessivar.theme', '" + theme +
                    "'); window.dispatchEvent(new CustomEvent('tessivar:appearance')); return 1"),
              1);
    ASSERT_TRUE(eventually(
        [&] { return value("return document.documentElement.dataset.theme") == theme; }, 10s));
    const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / ("hub-window-chat-pdf-" + theme + ".png");
    std::optional<std::size_t> colours;
    EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && *colours > 200; }, 60s)) << shot_note;
  }
  runtime.stop();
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
