// A formatted answer in the hub's own window (WebKitGTK under a virtual
// display) against the real engine with the local runtime's double: the
// answer's Markdown drawn as elements (a heading, a pipe table, inline
// code, a fenced block with its language word), its hostile HTML kept as
// text, its reasoning folded under the "Thinking" line, and a screenshot.
#include "doubles/fake_runtime.hpp"
#include "paths/paths.hpp"
#include "support/free_port.hpp"
#include "window_rig.hpp"

namespace tessivar::testing {
namespace {

using HubWindowChatTest = HubWindowTest;

constexpr std::string_view kAnswerModel = "qwen3.5:0.8b";

// A streamed answer: its reasoning in the stream's own field, then the text.
nlohmann::json answer_rule() {
  const std::vector<nlohmann::json> deltas = {
      {{"role", "assistant"}, {"reasoning_content", "Weigh the lock file first."}},
      {{"content", "## Steps\n\nRun `npm ci`, then *check* the ~~old~~ lock file.\n\n"}},
      {{"content", "| File | Size |\n|---|---:|\n| a.txt | 3 KB |\n\n"}},
      {{"content", "```ts\nconst answer = 42;\n```\n\n<b>bold?</b> [trap](javascript:alert(1))"}},
  };
  // (arrays spelled out: a braced list of one element is that element)
  auto event = [](const nlohmann::json& choice) {
    return "data: " + nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump() + "\n\n";
  };
  std::string body;
  for (const auto& delta : deltas) body += event({{"index", 0}, {"delta", delta}});
  body += event({{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}) + "data: [DONE]\n\n";
  return {{"path", "/v1/chat/completions"},
          {"method", "POST"},
          {"status", 200},
          {"content_type", "text/event-stream"},
          {"body", body}};
}

TEST_F(HubWindowChatTest, AFormattedAnswerDrawnAsElementsWithItsReasoningFolded) {
  const std::uint16_t runtime_port = claim_free_port();
  ScopedEnv runtime_env{"TESSIVAR_TEST_PORT_RUNTIME", std::to_string(runtime_port).c_str()};
  ASSERT_TRUE(doubles::FakeRuntime::install(paths::runtime_dir()));
  fs::create_directories(home.path() / "runtime-double");
  doubles::FakeRuntime runtime(home.path() / "runtime-double");
  const nlohmann::json model = {{"name", std::string(kAnswerModel)}, {"size", 1000}};
  runtime.write_scenario(
      {{"models", nlohmann::json::array({model})}, {"replies", nlohmann::json::array({answer_rule()})}});
  ScopedEnv scenario_env{"TESSIVAR_FAKE_RUNTIME_SCENARIO", runtime.scenario_path().c_str()};
  ASSERT_TRUE(runtime.start(runtime_port, home.path() / "runtime.log"));

  Started hub = start_hub({});
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 30s));
  auto value = [&](const std::string& body) -> nlohmann::json {
    auto answer = js(body);
    return answer && (*answer)["ok"] == true ? (*answer)["value"] : nlohmann::json();
  };
  ASSERT_TRUE(eventually(
      [&] {
        return value("return !!document.querySelector('textarea[aria-label=\"Message\"]:not([disabled])')") == true;
      },
      60s));
  // The runtime's model made the active one through the page's own
  // connection, once the engine has found the runtime.
  const std::string make_active =
      "const c = await window.__TESSIVAR_HUB__.invoke('engine_connection', {});"
      " const r = await fetch(c.baseUrl + '/engine/v1/llm/active', { method: 'POST', headers: {"
      " 'x-engine-api': '1', authorization: 'Bearer ' + c.secret, 'content-type': 'application/json' },"
      " body: JSON.stringify({ model: '" +
      std::string(kAnswerModel) + "' }) }); return r.status + ' ' + (await r.text())";
  nlohmann::json made;
  EXPECT_TRUE(eventually([&] { return (made = value(make_active)).get<std::string>().rfind("200 ", 0) == 0; }, 30s))
      << made;

  ASSERT_EQ(value("const box = document.querySelector('textarea[aria-label=\"Message\"]');"
                  " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'How?');"
                  " box.dispatchEvent(new Event('input', { bubbles: true }));"
                  " await new Promise((done) => requestAnimationFrame(done));"
                  " document.querySelector('button[aria-label=\"Send\"]').click(); return 1"),
            1);
  ASSERT_TRUE(eventually(
      [&] {
        return value("return !!document.querySelector('.chat-answer:not([aria-busy=\"true\"]) .answer-code')") == true;
      },
      30s));
  const nlohmann::json drawn = value(
      "const root = document.querySelector('.chat-answer .answer-markdown'); return {"
      " heading: root.querySelector('h2')?.textContent, code: root.querySelector('p code')?.textContent,"
      " em: root.querySelector('em')?.textContent, del: root.querySelector('del')?.textContent,"
      " cells: [...root.querySelectorAll('td')].map((c) => c.textContent),"
      " language: root.querySelector('.answer-code-language')?.textContent,"
      " fence: root.querySelector('.answer-code pre')?.textContent,"
      " made: root.querySelectorAll('b, a, img, script').length, links: root.querySelectorAll('.answer-link').length,"
      " text: root.textContent, thinking: document.querySelector('.chat-thinking-line')?.textContent,"
      " folded: !document.querySelector('.chat-thinking-text') }");
  EXPECT_EQ(drawn["heading"], "Steps");
  EXPECT_EQ(drawn["code"], "npm ci");
  EXPECT_EQ(drawn["em"], "check");
  EXPECT_EQ(drawn["del"], "old");
  EXPECT_EQ(drawn["cells"], nlohmann::json::array({"a.txt", "3 KB"}));
  EXPECT_EQ(drawn["language"], "ts");
  EXPECT_EQ(drawn["fence"], "const answer = 42;");
  EXPECT_EQ(drawn["made"], 0);
  EXPECT_EQ(drawn["links"], 0);
  EXPECT_NE(drawn["text"].get<std::string>().find("<b>bold?</b> [trap](javascript:alert(1))"), std::string::npos)
      << drawn["text"];
  EXPECT_EQ(drawn["thinking"], "Thinking");
  EXPECT_EQ(drawn["folded"], true);
  // Opened by a press, as plain text.
  EXPECT_EQ(value("document.querySelector('.chat-thinking-line').click();"
                  " await new Promise((done) => requestAnimationFrame(done));"
                  " return document.querySelector('.chat-thinking-text')?.textContent"),
            "Weigh the lock file first.");

  // The opened line on the screen before the shot: two frames drawn.
  EXPECT_EQ(value("const frame = () => new Promise((done) => requestAnimationFrame(done));"
                  " await frame(); await frame(); return 1"),
            1);
  const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window-chat-answer.png";
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && *colours > 200; }, 60s)) << shot_note;
}

}  // namespace
}  // namespace tessivar::testing
