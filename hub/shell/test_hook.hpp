// shell/test_hook: only in builds with test hooks. With
// TESSIVAR_HUB_TEST_SOCKET set, the hub listens there (0600, the user
// checked); each connection sends one JSON line and gets one back: a
// command called through the page's bridge, a script run in the page,
// every event sent to the page so far, the tray's entries, the window's
// theme and background, the open file dialog's folder, the main view's last
// context menu or whether its page is gone. Internal to the shell.
#pragma once

namespace tessivar::shell {

class HubApp;

// Starts the hook's listener when the variable names a socket; a failure is
// one line on standard error.
void start_test_hook(HubApp& app);

}  // namespace tessivar::shell
