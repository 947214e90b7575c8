/*
 * Presents the main window, then steers it to a new chat through two events.
 */
#include "chat/chat.hpp"

namespace tessivar::chat {

Status<std::string> open_new_chat(app::App& app) {
  app::Window* window = app.window(app::kMainWindow);
  if (window == nullptr) return Err(std::string("The Hub window is not open."));
  app::present(*window);
  app.emit("hub:visible", "true");
  // The payload is JSON text, hence the inner quotes.
  app.emit("hub:navigate", "\"newchat\"");
  return Ok{};
}

}  // namespace tessivar::chat
