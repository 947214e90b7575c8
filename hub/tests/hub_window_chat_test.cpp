// The chat screen in the hub's own window (WebKitGTK under a virtual
// display) against the real engine: a message answered by the engine's
// refusal (no local runtime is installed), the turn saved and listed
// through the hub's own commands, a dropped folder joining the chat as a
// chip, and a screenshot of the drawn screen.
#include "main/command_table.hpp"
#include "window_rig.hpp"
#include "xdnd_drop.hpp"

namespace tessivar::testing {
namespace {

using HubWindowChatTest = HubWindowTest;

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
