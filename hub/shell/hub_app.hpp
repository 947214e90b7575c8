// shell/hub_app: the application handle on GTK: the main window (a
// GtkOverlay over the main WebKitWebView, so tabs can lie over the page),
// the app scheme, the bridge, the events, the tray on an Ayatana
// indicator and the file dialogs. Internal to the shell.
#pragma once

#include "app/app.hpp"
#include "config/config.hpp"
#include "main/page.hpp"
#include "shell/browser_view.hpp"
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::shell {

// The message handler of the stopped page's Reload button.
inline constexpr const char* kReviveHandler = "hubRevive";

class HubApp final : public app::App {
 public:
  HubApp(runtime::Runtime& runtime, bool record_events) : runtime_(runtime), record_events_(record_events) {}
  HubApp(const HubApp&) = delete;
  HubApp& operator=(const HubApp&) = delete;

  // Creates the main window hidden and starts loading its page. Main loop.
  void build(const config::Context& context);

  app::Window* window(std::string_view label) override;
  void emit(std::string_view name, std::string payload) override;
  void post(std::function<void()> work) override;
  Status<std::string> create_tray(app::TrayDeclaration declaration) override;
  app::Tray* tray(std::string_view id) override;
  void show_dialog(app::DialogRequest request, app::DialogDone done) override;
  app::WebView* webview(std::string_view label) override;
  Status<std::string> create_child_webview(std::string_view window, app::ChildWebView view) override;
  runtime::Runtime& runtime() override { return runtime_; }
  void exit(int code) override;
  void restart() override;
  void notify(std::string_view title, std::string_view body, std::function<void(Status<std::string>)> done) override;
  void revive_page() override;

  int exit_code() const { return exit_code_.load(); }
  bool restart_asked() const { return restart_.load(); }

  WebKitWebView* view() const { return view_; }
  // The main view, or a child view's, by label; null for none. Main loop.
  WebKitWebView* gtk_view(std::string_view label);
  // Waits until the main page has finished loading once.
  bool wait_loaded(std::chrono::milliseconds limit);
  // Every event sent since start, as [{"name","payload"}] (only when recorded).
  std::string events_json();
  // The tray as {"id","tooltip","entries":[{"id","text","enabled"}]}, or
  // null before it is built. Main loop.
  std::string tray_json();
  // The main window as {"preferDark","background","maximized"}. Main loop.
  std::string window_json();
  // The file dialog shown now as {"folder"}, or null. Main loop.
  std::string dialog_json();
  // The entries of the main view's last context menu, as ["Copy", ...]
  // (null before any), and the page's state as {"stopped"}. Main loop.
  std::string menu_json();
  std::string page_json();

 private:
  class MainWindow final : public app::Window {
   public:
    MainWindow(HubApp& app, GtkWindow* window) : app_(app), window_(window) {}
    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void unminimize() override { gtk_window_deiconify(window_); }
    void focus() override { gtk_window_present(window_); }
    void set_theme(app::WindowTheme theme) override;
    void set_background(app::Colour colour) override { app_.paint_background(colour); }
    bool is_maximized() override { return gtk_window_is_maximized(window_); }
    void minimize() override { gtk_window_iconify(window_); }
    void toggle_maximize() override;
    void close() override { app_.hide_main(); }
    void start_dragging() override;

   private:
    HubApp& app_;
    GtkWindow* window_;
  };

  // The window's and the view's background, before and under the page.
  void paint_background(app::Colour colour);
  // The close path: the window hides and the page hears hub:visible false.
  void hide_main();

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  // The page's title bar follows the window: maximized, restored or resized.
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  void emit_window_state();
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  // Only the hub's own page is loaded here; every other address goes to
  // the browser by open_url's rules, new windows too.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  // The page is drawn again when its web process dies: loaded anew at most
  // once a minute, past that the hub's own page that says so.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  void load_page();
  void show_stopped_page();
  // The stopped page's Reload: it holds no bridge, only this message, which
  // does nothing unless that page is shown.
  static void on_revive_asked(WebKitUserContentManager* manager, gpointer message, gpointer self);
  // Only the editing entries over editable text or a selection; none
  // elsewhere (WebKit's Back, Forward and Reload would reload the app).
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  // The chat file scheme: checked and read on the blocking pool, finished
  // on the main loop.
  static void serve_chat_file(WebKitURISchemeRequest* request, gpointer self);

  struct DialogTurn;
  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data);

  runtime::Runtime& runtime_;
  const bool record_events_;
  std::string bridge_key_;
  config::FrontSource front_;
  const assets::Table* assets_ = nullptr;
  GtkWindow* gtk_window_ = nullptr;
  GtkCssProvider* window_style_ = nullptr;
  app::Colour background_;
  gboolean start_prefer_dark_ = FALSE;
  int width_ = 0, height_ = 0;  // the size last told to the page
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<MainWindow> main_window_;
  GtkOverlay* overlay_ = nullptr;
  std::unique_ptr<MainView> main_view_;
  WebKitWebContext* child_context_ = nullptr;  // made with the first child view
  std::map<std::string, std::unique_ptr<ChildView>, std::less<>> children_;
  std::unique_ptr<IndicatorTray> tray_;
  // The folder each dialog last chose, by its kind and title; this run only.
  std::map<std::string, std::filesystem::path> dialog_folders_;
  GtkFileChooserNative* open_dialog_ = nullptr;
  // The page lost its web process and has not come back yet; or the hub's
  // stopped page is shown in its place.
  bool page_gone_ = false;
  bool showing_stopped_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_revival_;
  std::optional<std::string> last_menu_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};

  std::mutex mutex_;
  std::condition_variable loaded_changed_;
  bool loaded_ = false;
  main::SentEvents events_;
};

}  // namespace tessivar::shell
