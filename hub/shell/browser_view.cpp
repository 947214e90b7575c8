/*
 * Wraps WebKitGTK views behind the hub's web view interface and turns their signals into the
 * callbacks of a child's declaration. A ChildView connects its handlers, joins the overlay and
 * then loads its address, so even the first navigation is put to on_navigation. Downloads are
 * signalled on the shared context instead, so find_child maps the WebKit view back to its
 * ChildView. Callbacks given to C code travel as heap objects, handed over on connecting or
 * calling and freed by the receiver. Most operations only start work in WebKit, so an Ok does not
 * mean that a page has loaded or a script has succeeded.
 */
#include "shell/browser_view.hpp"

#include "shell/gobject.hpp"

#include <cmath>
#include <memory>
#include <utility>

namespace tessivar::shell {

namespace {

// Rounds to the nearest whole unit, halves away from zero: 120.5 becomes 121.
int logical(double v) { return static_cast<int>(std::lround(v)); }

// Building a std::string from a null pointer is undefined, and WebKit returns null for an absent
// address or title.
std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// A script's value handed to the module; a failed run lets `done` go.
using Evaluated = std::function<void(std::string)>;

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes back the callback that evaluate handed over, so it is freed on each return path. It is
  // not called when the script fails or its value yields no JSON, so a caller must not count on an
  // answer.
  std::unique_ptr<Evaluated> done = take_back<Evaluated>(data);
  ErrorSlot error;
  Owned<JSCValue> value = own(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  if (value == nullptr) return;
  Text json(jsc_value_to_json(value.get(), 0));
  if (json == nullptr) return;
  (*done)(std::string(json.get()));
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

// Lives as the closure data of the context's "download-started" signal and is freed with that
// connection, so find_child must stay usable for as long.
struct ContextHandlers {
  std::function<ChildView*(WebKitWebView*)> find_child;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  // Cancelled before a destination is chosen, so nothing reaches the disk.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  WebKitURIRequest* request = webkit_download_get_request(download);
  // The address is copied and the view fetched before the cancel, so the callback does not depend
  // on the state of a cancelled download.
  const std::string url = text_or_empty(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
  WebKitWebView* view = webkit_download_get_web_view(download);
  webkit_download_cancel(download);
  // A download need not belong to a view, and the view may not be a known child; in both cases it
  // is cancelled without a report.
  ChildView* child = view != nullptr ? static_cast<ContextHandlers*>(data)->find_child(view) : nullptr;
  if (child != nullptr && child->declaration().on_download) child->declaration().on_download(url);
}

}  // namespace

std::optional<std::string> MainView::url() {
  const char* uri = webkit_web_view_get_uri(view_);
  // There is no address until something has been loaded, which is reported as nothing rather than
  // as an empty string.
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

WebKitWebContext* new_child_context(const std::filesystem::path& data_dir,
                                    std::function<ChildView*(WebKitWebView*)> find_child) {
  const std::string data = data_dir.string(), cache = (data_dir / "cache").string();
  Owned<WebKitWebsiteDataManager> manager = own(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  // The context keeps its own reference to the manager, so the local one can go at the end of this
  // function. The context itself is returned with its reference, which passes to the caller.
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager.get());
  const std::string cookies = (data_dir / "cookies.sqlite").string();
  // WebKit keeps cookies in memory only unless a storage file is set, so logins would otherwise be
  // lost on exit.
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                        hand_over(std::make_unique<ContextHandlers>(ContextHandlers{std::move(find_child)})),
                        free_closure_data<ContextHandlers>, GConnectFlags(0));
  return context;
}

ChildView::ChildView(GtkOverlay* overlay, WebKitWebContext* context, app::ChildWebView declaration,
                     std::function<void(const std::string&)> on_close)
    : declaration_(std::move(declaration)), on_close_(std::move(on_close)) {
  // Its own content manager: the key script and nothing of the main view's.
  Owned<WebKitUserContentManager> content = own(webkit_user_content_manager_new());
  // Runs in the top frame only, before the page's own scripts, so the page cannot get its key
  // handlers in first. The content manager keeps its own reference to the script.
  Held<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(declaration_.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
  // Each handler gets this object as bare data, which is why the object cannot be copied and why
  // the destructor disconnects them.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key_press), this);

  GtkWidget* widget = GTK_WIDGET(view_);
  // Start alignment keeps the overlay from stretching the view and makes the margins act as its
  // offset from the top left corner, which set_position and set_size rely on.
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_set_valign(widget, GTK_ALIGN_START);
  gtk_widget_set_size_request(widget, 1, 1);
  // The new widget's floating reference is taken by the overlay, so view_ is a plain pointer that
  // owns nothing.
  gtk_overlay_add_overlay(overlay, widget);
  gtk_widget_show(widget);
  webkit_web_view_load_uri(view_, declaration_.url.c_str());
}

ChildView::~ChildView() {
  if (view_ == nullptr) return;
  // Disconnected first, because destroying the widget can still emit signals, and those would
  // reach an object that is being torn down.
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
}

Status<std::string> ChildView::navigate(std::string_view url) {
  // The copy supplies the terminating zero that a string_view may lack. The load still passes
  // on_decide_policy, so on_navigation can refuse it after Ok was returned.
  webkit_web_view_load_uri(view_, std::string(url).c_str());
  return Ok{};
}

Status<std::string> ChildView::show() {
  gtk_widget_show(GTK_WIDGET(view_));
  return Ok{};
}

Status<std::string> ChildView::hide() {
  gtk_widget_hide(GTK_WIDGET(view_));
  return Ok{};
}

Status<std::string> ChildView::set_position(double x, double y) {
  gtk_widget_set_margin_start(GTK_WIDGET(view_), logical(x));
  gtk_widget_set_margin_top(GTK_WIDGET(view_), logical(y));
  return Ok{};
}

Status<std::string> ChildView::set_size(double width, double height) {
  gtk_widget_set_size_request(GTK_WIDGET(view_), logical(width), logical(height));
  return Ok{};
}

Status<std::string> ChildView::run_script(std::string_view script) {
  // The length is passed, so the script needs no terminating zero. Without a callback, both its
  // value and its errors are dropped.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return Ok{};
}

Status<std::string> ChildView::evaluate(std::string_view script, std::function<void(std::string)> done) {
  // Returns before the script has run; on_evaluated later passes the value to done as JSON text,
  // so a string arrives with its quotes.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, hand_over(std::make_unique<Evaluated>(std::move(done))));
  return Ok{};
}

Status<std::string> ChildView::reload() {
  webkit_web_view_reload(view_);
  return Ok{};
}

std::optional<std::string> ChildView::url() {
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

Status<std::string> ChildView::close() {
  // The registry destroys this object: nothing of it is touched after.
  auto on_close = std::move(on_close_);
  const std::string label = declaration_.label;
  on_close(label);
  return Ok{};
}

gboolean ChildView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* child = static_cast<ChildView*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own: show, or download
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string url = text_or_empty(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The request never opens a window by itself; the declaration's callback decides what becomes
    // of the address.
    webkit_policy_decision_ignore(decision);
    if (child->declaration_.on_new_window) child->declaration_.on_new_window(url);
    return TRUE;
  }
  // Without an on_navigation callback every navigation is refused. TRUE is returned for both
  // outcomes, so WebKit does not apply its own default on top.
  const bool allow = child->declaration_.on_navigation && child->declaration_.on_navigation(url);
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A script's window.open asks here, past the new-window policy: no view
// is made, and the tab itself may go there.
GtkWidget* ChildView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* child = static_cast<ChildView*>(self);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string url = text_or_empty(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
  if (child->declaration_.on_new_window) child->declaration_.on_new_window(url);
  // Null tells WebKit that no window was made, so the script's window.open gets null.
  return nullptr;
}

void ChildView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Redirects and commits are left out. The callback's flag is true at the start of a load and
  // false at its end.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* child = static_cast<ChildView*>(self);
  if (child->declaration_.on_page_load)
    child->declaration_.on_page_load(text_or_empty(webkit_web_view_get_uri(view)), event == WEBKIT_LOAD_STARTED);
}

void ChildView::on_title(GObject* view, GParamSpec*, gpointer self) {
  auto* child = static_cast<ChildView*>(self);
  if (child->declaration_.on_title_changed)
    child->declaration_.on_title_changed(text_or_empty(webkit_web_view_get_title(WEBKIT_WEB_VIEW(view))));
}

gboolean ChildView::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  // GTK's focus keys would take these before the page's key script sees
  // them; only presses the user made count.
  if (event->send_event) return FALSE;
  // The default mask leaves out Caps Lock and Num Lock, which would otherwise make the exact
  // comparisons below fail.
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const char* action = nullptr;
  if (event->keyval == GDK_KEY_Tab && mods == GDK_CONTROL_MASK) action = "next-tab";
  // With Shift held, GTK usually reports Tab as ISO_Left_Tab, so both key values are accepted.
  if ((event->keyval == GDK_KEY_ISO_Left_Tab || event->keyval == GDK_KEY_Tab) &&
      mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK))
    action = "prev-tab";
  if (action == nullptr) return FALSE;
  auto* child = static_cast<ChildView*>(self);
  if (child->declaration_.on_shortcut) child->declaration_.on_shortcut(action);
  // The press is consumed even when no on_shortcut is set, so neither the page nor GTK's focus
  // handling gets it.
  return TRUE;
}

}  // namespace tessivar::shell
