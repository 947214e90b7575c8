// shell/drops: drops on the main view, taken before WebKit sees them so the
// page never navigates to a dropped file; the drag feedback and the dropped
// paths go to the chat. Internal to the shell.
#pragma once

namespace tessivar::shell {
class HubApp;
}  // namespace tessivar::shell

namespace tessivar::chat {

// Connects the main view's drag signals; once, after the window is built.
void install_drop_handler(shell::HubApp& app);

}  // namespace tessivar::chat
