// shell: the hub's window shell on GTK and WebKitGTK. Owns the start-up of
// the process, the main window with its web view, the app scheme, the page
// bridge and the events to the page; everything the page asks of the hub
// goes on to main's dispatcher. Only this folder sees GTK and WebKit.
#pragma once

namespace tessivar::shell {

// The whole life of tessivar-hub; the exit status.
int run(int argc, char** argv);

}  // namespace tessivar::shell
