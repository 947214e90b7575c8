// app: the application handle every hub module is given. It names what the
// modules may ask of the window shell (the main window, events to the main
// page, the main loop, the tray, file dialogs, exit and relaunch) without a
// display library, so they build and test without one; the shell
// implements it.
#pragma once

#include "base/result.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::runtime {
class Runtime;
}  // namespace tessivar::runtime

namespace tessivar::app {

// The label of the hub's one main window.
inline constexpr std::string_view kMainWindow = "main";

// A window's theme: the system's, or one the page chose.
enum class WindowTheme { System, Light, Dark };

struct Colour {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Colour&) const = default;
};

// A window of the shell. Called on the main loop only.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void set_theme(WindowTheme theme) = 0;
  virtual void set_background(Colour colour) = 0;
  virtual bool is_maximized() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  // What the window manager's close does: the window hides.
  virtual void close() = 0;
  // Moves the window with the pointer while its primary button stays down.
  virtual void start_dragging() = 0;
};

// One entry of the tray's menu. Main loop only.
class MenuEntry {
 public:
  virtual ~MenuEntry() = default;
  virtual void set_text(std::string_view text) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

// The tray icon and its menu. Main loop only.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_tooltip(std::string_view text) = 0;
  // The entry of that id, or null.
  virtual MenuEntry* entry(std::string_view id) = 0;
};

struct TrayEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

// What the tray is built from. The entries come in menu order; choosing one
// calls `on_entry` with its id on the main loop. An indicator has no click
// of its own: a secondary activation of the icon (a middle click) chooses
// `activate_entry`.
struct TrayDeclaration {
  std::string id;
  std::string tooltip;
  std::vector<TrayEntry> entries;
  std::string activate_entry;
  std::function<void(std::string_view entry)> on_entry;
};

// A web view of the shell, found again by its label each time. Main loop
// only. The errors are the shell's own texts.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual Status<std::string> navigate(std::string_view url) = 0;
  virtual Status<std::string> show() = 0;
  virtual Status<std::string> hide() = 0;
  // Logical pixels, relative to the window's content area.
  virtual Status<std::string> set_position(double x, double y) = 0;
  virtual Status<std::string> set_size(double width, double height) = 0;
  // Runs a script in the top document without waiting for it.
  virtual Status<std::string> run_script(std::string_view script) = 0;
  // Runs a script in the top document; `done` gets the JSON text of its
  // value, at most once. The view may let go of `done` without calling it.
  virtual Status<std::string> evaluate(std::string_view script, std::function<void(std::string)> done) = 0;
  virtual Status<std::string> reload() = 0;
  // The current address, none when the view has none.
  virtual std::optional<std::string> url() = 0;
  // Closes and destroys the view; the label is free again.
  virtual Status<std::string> close() = 0;
  virtual void focus() = 0;
};

// A child web view laid over a window's page. It has a browsing data folder
// of its own (shared by every child view, kept between runs), its own
// content manager holding only `page_script` (run at document start in the
// top frame of every page) and none of the main view's commands or schemes.
// Its handlers run on the main loop.
struct ChildWebView {
  std::string label;
  std::string url;
  std::string page_script;
  std::filesystem::path data_dir;
  // Every navigation, redirects and frames too: true lets it go on.
  std::function<bool(std::string_view url)> on_navigation;
  std::function<void(std::string_view url, bool started)> on_page_load;
  std::function<void(std::string_view title)> on_title_changed;
  // A page asked for a new window, which the view never opens.
  std::function<void(std::string_view url)> on_new_window;
  // A page asked for a download, which the view cancels before it writes.
  std::function<void(std::string_view url)> on_download;
  // A browser shortcut the window system would take before the page sees
  // it (Ctrl+Tab, Ctrl+Shift+Tab), pressed by the user: its action.
  std::function<void(std::string_view action)> on_shortcut;
};

// The system's file dialogs.
// PickFiles lets the user choose several files.
enum class DialogKind { PickFolder, PickFile, PickFiles, SaveFile };

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.json"
};

struct DialogRequest {
  DialogKind kind = DialogKind::PickFolder;
  std::string title;
  std::optional<FileFilter> filter;
  std::string proposed_name;  // SaveFile only
};

// The chosen paths (one but for PickFiles), none when the dialog was
// cancelled or closed.
using DialogDone = std::function<void(std::vector<std::filesystem::path>)>;

class App {
 public:
  virtual ~App() = default;
  // The window of that label, or null. Main loop only.
  virtual Window* window(std::string_view label) = 0;
  // Sends one event to the main page (a JSON payload); any thread.
  virtual void emit(std::string_view name, std::string payload) = 0;
  // Runs `work` on the main loop, later; any thread.
  virtual void post(std::function<void()> work) = 0;
  // Builds the tray icon and its menu; the error names what could not be
  // created. Main loop only.
  virtual Status<std::string> create_tray(TrayDeclaration declaration) = 0;
  // The tray of that id, or null. Main loop only.
  virtual Tray* tray(std::string_view id) = 0;
  // Shows a file dialog, modal to the main window while it is shown, and
  // calls `done` once with the choice. Main loop only; returns at once.
  virtual void show_dialog(DialogRequest request, DialogDone done) = 0;
  // The web view of that label ("main" or a child's), or null. Main loop only.
  virtual WebView* webview(std::string_view label) = 0;
  // Creates a child web view over the window `window`'s page, shown at 0, 0
  // and 1 by 1 until placed; fails when the label is taken. Main loop only.
  virtual Status<std::string> create_child_webview(std::string_view window, ChildWebView view) = 0;
  // Where task commands and background work run.
  virtual runtime::Runtime& runtime() = 0;
  // Ends the main loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Starts the program anew with its arguments, then exits with 0.
  virtual void restart() = 0;
  // Shows a desktop notification; any thread. `done` runs once with the
  // outcome: the desktop's reason when it could not be shown.
  virtual void notify(std::string_view title, std::string_view body, std::function<void(Status<std::string>)> done) = 0;
  // Loads the main page anew when it has lost its web process (or the
  // window shows the page that says so); nothing otherwise. Main loop only.
  virtual void revive_page() = 0;
};

// Runs `work` on the main loop and resumes the caller on its own executor
// once it has run: the one way a task reaches the window shell.
runtime::Task<void> on_main_loop(App& app, std::function<void()> work);

// Shows the dialog on the main loop and resumes the caller on its own
// executor with the choice; the loop goes on meanwhile.
runtime::Task<std::optional<std::filesystem::path>> choose_path(App& app, DialogRequest request);
// choose_path for a dialog that gives several paths; none when cancelled.
runtime::Task<std::vector<std::filesystem::path>> choose_paths(App& app, DialogRequest request);

// Shows the window, un-minimizes it and gives it the focus, in that order;
// each step runs whatever the one before did.
void present(Window& window);

}  // namespace tessivar::app
