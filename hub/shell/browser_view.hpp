// shell/browser_view: the web views the hub's modules reach by label: the
// main view, and the child views laid over it in the window's overlay, all
// on one web context of their own (never the main view's, so no bridge and
// no chat file scheme) with persistent browsing data. Internal to the shell.
#pragma once

#include "app/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tessivar::shell {

// The main view as the modules see it: only its focus is theirs.
class MainView final : public app::WebView {
 public:
  explicit MainView(WebKitWebView* view) : view_(view) {}
  Status<std::string> navigate(std::string_view) override { return refused(); }
  Status<std::string> show() override { return refused(); }
  Status<std::string> hide() override { return refused(); }
  Status<std::string> set_position(double, double) override { return refused(); }
  Status<std::string> set_size(double, double) override { return refused(); }
  Status<std::string> run_script(std::string_view) override { return refused(); }
  Status<std::string> evaluate(std::string_view, std::function<void(std::string)>) override { return refused(); }
  Status<std::string> reload() override { return refused(); }
  std::optional<std::string> url() override;
  Status<std::string> close() override { return refused(); }
  void focus() override { gtk_widget_grab_focus(GTK_WIDGET(view_)); }

 private:
  static Status<std::string> refused() { return Err(std::string("the main view is the page's own")); }
  WebKitWebView* view_;
};

class ChildView final : public app::WebView {
 public:
  // Creates the view in `overlay` over the main view, on `context`, at 0, 0
  // and 1 by 1, and starts loading its first address. `on_close` removes it
  // from the registry (which destroys this object).
  ChildView(GtkOverlay* overlay, WebKitWebContext* context, app::ChildWebView declaration,
            std::function<void(const std::string& label)> on_close);
  ~ChildView() override;
  ChildView(const ChildView&) = delete;
  ChildView& operator=(const ChildView&) = delete;

  Status<std::string> navigate(std::string_view url) override;
  Status<std::string> show() override;
  Status<std::string> hide() override;
  Status<std::string> set_position(double x, double y) override;
  Status<std::string> set_size(double width, double height) override;
  Status<std::string> run_script(std::string_view script) override;
  Status<std::string> evaluate(std::string_view script, std::function<void(std::string)> done) override;
  Status<std::string> reload() override;
  std::optional<std::string> url() override;
  Status<std::string> close() override;
  void focus() override { gtk_widget_grab_focus(GTK_WIDGET(view_)); }

  WebKitWebView* view() const { return view_; }
  const app::ChildWebView& declaration() const { return declaration_; }

 private:
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_title(GObject* view, GParamSpec* spec, gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);

  app::ChildWebView declaration_;
  std::function<void(const std::string&)> on_close_;
  WebKitWebView* view_ = nullptr;
};

// The child views' shared web context, with its browsing data in `data_dir`
// and every download cancelled before it writes anything.
WebKitWebContext* new_child_context(const std::filesystem::path& data_dir,
                                    std::function<ChildView*(WebKitWebView*)> find_child);

}  // namespace tessivar::shell
