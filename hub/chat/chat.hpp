// chat: the hub's chat window. Opening a new chat in the main window.
#pragma once

#include "app/app.hpp"
#include "base/result.hpp"

#include <string>

namespace tessivar::chat {

// Shows the main window and sends the page hub:visible true, then
// hub:navigate "newchat"; "The Hub window is not open." without one.
// Main loop only.
Status<std::string> open_new_chat(app::App& app);

}  // namespace tessivar::chat
