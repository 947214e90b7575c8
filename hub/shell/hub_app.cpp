/*
 * Builds the GTK main window and its WebKit view and carries traffic between the page and the hub.
 * A page message enters at on_message, and its answer returns through post to finish_reply; events
 * go to the page through emit. Two URI schemes feed the view, one from the assets, the other from
 * chat files read on the pool. Work from other threads reaches GTK and WebKit through post, and
 * mutex_ guards the recorded events and the loaded flag. build must run before the methods that
 * use the window.
 */
#include "shell/hub_app.hpp"

#include "chat/file_scheme.hpp"
#include "json/value.hpp"
#include "main/dispatch.hpp"
#include "main/main.hpp"
#include "main/page.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "shell/gobject.hpp"

#include <libnotify/notify.h>

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tessivar::shell {

namespace {

// A reply the page awaits, answered once on the main loop.
struct PendingReply {
  // Both members hold references of their own, because the answer may come long after the signal
  // handler that received them has returned.
  Held<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  Owned<JSCContext> context;
};

// Runs once, on the main loop, and ends the pending reply: its references
// are let go on the thread that owns them.
void finish_reply(gpointer data, const std::string& text) {
  // Takes ownership back, so the pointer is dead afterwards: a second answer to the same message
  // would use freed memory.
  std::unique_ptr<PendingReply> pending = take_back<PendingReply>(data);
  Owned<JSCValue> value = own(jsc_value_new_string(pending->context.get(), text.c_str()));
  webkit_script_message_reply_return_value(pending->reply.get(), value.get());
}

// Returning G_SOURCE_REMOVE makes the work run once; GLib then calls the destroy function given in
// post, which deletes the std::function.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// A body WebKit reads as a stream; the bytes live until it lets go.
Owned<GInputStream> body_stream(std::string body) {
  auto kept = std::make_unique<std::string>(std::move(body));
  // Pointer and size are read before `kept` is given away. The string object itself stays where it
  // is on the heap, so the pointer holds even for a short text stored inside the object.
  const char* data = kept->data();
  const std::size_t size = kept->size();
  Held<GBytes, g_bytes_unref> bytes(
      g_bytes_new_with_free_func(data, size, free_data<std::string>, hand_over(std::move(kept))));
  // The stream takes its own reference to the bytes, so the local handle may let go here.
  return own(g_memory_input_stream_new_from_bytes(bytes.get()));
}

chat::Headers request_headers(WebKitURISchemeRequest* request) {
  chat::Headers headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  // No header block counts as no headers. A header name that was sent twice gives two entries
  // below.
  if (soup == nullptr) return headers;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) headers.emplace_back(name, value);
  return headers;
}

void finish_chat_file(WebKitURISchemeRequest* request, chat::FileResponse answer) {
  // The reference serve_chat_file took for the work.
  Owned<WebKitURISchemeRequest> taken = own(request);
  // Read before the body is moved into the stream in the next statement; afterwards the size would
  // be lost.
  const gint64 size = static_cast<gint64>(answer.body.size());
  Owned<WebKitURISchemeResponse> response =
      own(webkit_uri_scheme_response_new(body_stream(std::move(answer.body)).get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the content type through a setter of its own, besides the header list. The name
    // is compared with exact case.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
  }
  // The response takes ownership of the header block, so it is not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Rethrows the stored exception to get at its text. The pointer must not be null, since rethrowing
// a null one is undefined; the caller asks only after its catch has filled it.
std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) { return e.what(); } catch (...) {
    return "unknown error";
  }
}

// `file` is a by-value parameter and so lives in the coroutine's frame, which lets the pool's
// lambda refer to it while the coroutine is suspended. `request` carries one reference that
// finish_chat_file releases; nothing here touches WebKit, the finished answer is posted to the
// main loop instead.
runtime::Task<void> serve_chat_file_on_pool(app::App& app, WebKitURISchemeRequest* request, chat::FileRequest file) {
  std::optional<chat::FileResponse> answer;
  std::exception_ptr failed;
  try {
    answer = co_await runtime::on_pool(app.runtime().pool(), [&file] { return chat::serve_file(file); });
  } catch (...) { failed = std::current_exception(); }
  // A thrown error becomes a 500 answer instead of leaving the coroutine, so the request still
  // gets finished and its reference released.
  if (!answer) answer = chat::error_response(500, "Could not read the file: " + failure_text(failed), std::nullopt);
  app.post([request, answer = std::move(*answer)]() mutable { finish_chat_file(request, std::move(answer)); });
}

// GDK wants each channel from 0 to 1: 255 becomes 1.0, 51 becomes 0.2. Dividing by a double avoids
// integer division.
GdkRGBA gdk_colour(app::Colour c) { return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0}; }

}  // namespace

// The order matters: schemes and scripts are registered before the view exists, the view before
// the window that holds it, and the page is loaded last, when every handler is connected.
void HubApp::build(const config::Context& shell) {
  const config::WindowDeclaration& declaration = shell.main_window;
  front_ = shell.front;
  assets_ = shell.assets;
  // Kept before set_theme can change the setting, so that the System theme can go back to it.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &start_prefer_dark_, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(config::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // `this` is passed without a destroy function: the context only borrows the app, which must
  // outlive the requests it serves.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_scheme, this, nullptr);
  // The chat file scheme lives on the main view's context alone: the
  // child views' context never knows it.
  const std::string files(chat::kFileScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, files.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, files.c_str());
  webkit_web_context_register_uri_scheme(context, files.c_str(), serve_chat_file, this, nullptr);

  // The bridge lives on the main view's own content manager: no other view
  // can post commands.
  Owned<WebKitUserContentManager> content = own(webkit_user_content_manager_new());
  bridge_key_ = main::new_bridge_key();
  const std::string bridge = main::bridge_script(bridge_key_);
  // Only into the hub's own page: a document of any other address never
  // sees the key, whatever got it into the view.
  const std::string own_page = std::string(front_.start()) + "*";
  const gchar* const allowed[] = {own_page.c_str(), nullptr};
  Held<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  // Connected before the handler name is registered, so no message can arrive while nobody
  // listens. The same order holds for the second handler below.
  g_signal_connect(content.get(), "script-message-with-reply-received::hub", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "hub", nullptr);
  g_signal_connect(content.get(), (std::string("script-message-received::") + kReviveHandler).c_str(),
                   G_CALLBACK(on_revive_asked), this);
  webkit_user_content_manager_register_script_message_handler(content.get(), kReviveHandler);

  // Context and content manager can only be set while the view is constructed, hence g_object_new.
  // The view keeps its own reference to the manager, so `content` may go at the end of build.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  main_view_ = std::make_unique<MainView>(view_);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_ = GTK_WINDOW(window);
  const std::string title(declaration.title);
  gtk_window_set_title(gtk_window_, title.c_str());
  gtk_window_set_default_size(gtk_window_, declaration.width, declaration.height);
  GdkGeometry limits{};
  limits.min_width = declaration.min_width;
  limits.min_height = declaration.min_height;
  // Only the minimum size is read from `limits`; the flag tells GTK to ignore the other, zeroed
  // fields.
  gtk_window_set_geometry_hints(gtk_window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(gtk_window_, GTK_WIN_POS_CENTER);
  // Without a title bar the window manager offers no handle for moving or maximizing;
  // start_dragging and toggle_maximize stand in for it.
  gtk_window_set_decorated(gtk_window_, FALSE);
  // Must exist before paint_background runs, which loads its CSS into this provider.
  window_style_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(window_style_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  const config::Rgba b = declaration.background;
  paint_background(app::Colour{b.red, b.green, b.blue, b.alpha});
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  // After the window has taken the new state, which the page then reads.
  g_signal_connect_after(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);

  GtkWidget* overlay = gtk_overlay_new();
  overlay_ = GTK_OVERLAY(overlay);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(overlay);  // the window itself stays hidden
  main_window_ = std::make_unique<MainWindow>(*this, gtk_window_);

  webkit_web_view_load_uri(view_, std::string(front_.start()).c_str());
}

// Paints both the view and the window behind it, so the same colour shows where the page has not
// drawn yet. Each load replaces the provider's earlier CSS, so rules do not pile up. Opaque red,
// for example, gives "window { background-color: rgb(255,0,0); }".
void HubApp::paint_background(app::Colour colour) {
  background_ = colour;
  const GdkRGBA rgba = gdk_colour(colour);
  if (view_ != nullptr) webkit_web_view_set_background_color(view_, &rgba);
  Text text(gdk_rgba_to_string(&rgba));
  const std::string css = std::string("window { background-color: ") + text.get() + "; }";
  gtk_css_provider_load_from_data(window_style_, css.c_str(), -1, nullptr);
}

// The window is hidden, not destroyed, so the view and its page stay alive. The payload is JSON
// text, here the literal false.
void HubApp::hide_main() {
  gtk_widget_hide(GTK_WIDGET(gtk_window_));
  emit("hub:visible", "false");
}

void HubApp::emit_window_state() {
  emit("hub:window-state", main::window_state_payload(gtk_window_is_maximized(gtk_window_)));
}

gboolean HubApp::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // changed_mask holds the bits that changed, not the current state. A mere focus change has
  // neither of these bits, so the page is told nothing; minimizing does count, though the payload
  // is built from the maximized state alone.
  constexpr auto kTold = static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED);
  if ((event->changed_mask & kTold) != 0) static_cast<HubApp*>(self)->emit_window_state();
  return FALSE;
}

// Moves come as configure events too; only a new size is told.
gboolean HubApp::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* app = static_cast<HubApp*>(self);
  // width_ and height_ hold the size last told. Going from 800x600 to 800x600 at another position
  // ends here.
  if (event->width == app->width_ && event->height == app->height_) return FALSE;
  app->width_ = event->width;
  app->height_ = event->height;
  app->emit_window_state();
  return FALSE;
}

void HubApp::MainWindow::set_theme(app::WindowTheme theme) {
  // System means the preference found at start, not the current one: started dark, then set to
  // Light, System gives dark again.
  const gboolean dark = theme == app::WindowTheme::System ? app_.start_prefer_dark_ : theme == app::WindowTheme::Dark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// Only asks the window manager. The page learns the outcome from on_window_state once the state
// has really changed.
void HubApp::MainWindow::toggle_maximize() {
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
    return;
  }
  gtk_window_maximize(window_);
}

void HubApp::MainWindow::start_dragging() {
  // The press that asked has already reached the page; the pointer is
  // still where it went down while the button is held.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  // The position is in root window coordinates, which the move drag expects. No GDK event is at
  // hand here, so the drag starts with GDK_CURRENT_TIME.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

// Title and body are copied into the posted work, which may run after the caller's views have
// ended. `done` is called on the main loop, once, on success as on failure.
void HubApp::notify(std::string_view title, std::string_view body, std::function<void(Status<std::string>)> done) {
  post([title = std::string(title), body = std::string(body), done = std::move(done)] {
    Owned<NotifyNotification> n = own(notify_notification_new(title.c_str(), body.c_str(), "tessivar-hub"));
    ErrorSlot error;
    if (notify_notification_show(n.get(), error.out())) {
      done(Ok{});
      return;
    }
    // The bus's own error name is no words for the user.
    if (error.get() != nullptr) g_dbus_error_strip_remote_error(error.get());
    std::string why = "The notification could not be shown: ";
    why += error.message_or("the notification service refused it");
    std::fprintf(stderr, "notification: %s\n", why.c_str());
    done(Err(std::move(why)));
  });
}

// Reads the setting itself rather than a stored theme, so a change made by set_theme shows at
// once. The window must already be built.
std::string HubApp::window_json() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return main::window_look_json({dark != FALSE, background_, gtk_window_is_maximized(gtk_window_) != FALSE});
}

app::Window* HubApp::window(std::string_view label) { return label == app::kMainWindow ? main_window_.get() : nullptr; }

// The pointer stays owned by the app: one to a child view ends when that child is erased from
// children_. An unknown label gives null.
app::WebView* HubApp::webview(std::string_view label) {
  if (label == app::kMainWindow) return main_view_.get();
  auto found = children_.find(label);
  return found != children_.end() ? found->second.get() : nullptr;
}

WebKitWebView* HubApp::gtk_view(std::string_view label) {
  if (label == app::kMainWindow) return view_;
  auto found = children_.find(label);
  return found != children_.end() ? found->second->view() : nullptr;
}

Status<std::string> HubApp::create_child_webview(std::string_view window, app::ChildWebView view) {
  if (window != app::kMainWindow || overlay_ == nullptr) return Err("There is no window " + std::string(window) + ".");
  if (view.label == app::kMainWindow || children_.contains(view.label))
    return Err("A web view labelled " + view.label + " already exists.");
  // One context serves all child views. It is made with the data_dir of the first child; a later
  // child's folder makes no new one.
  if (child_context_ == nullptr) {
    // Finds the child that owns a WebKit view. It gives null for a view not in children_, which
    // includes a child still under construction, as it is added only afterwards.
    child_context_ = new_child_context(view.data_dir, [this](WebKitWebView* gtk) -> ChildView* {
      for (auto& [label, child] : children_)
        if (child->view() == gtk) return child.get();
      return nullptr;
    });
  }
  // Copied first, because `view` is moved into the child before the map entry is made.
  std::string label = view.label;
  // The callback erases the entry and thereby destroys the ChildView that holds it, so the child
  // must not touch itself after calling it.
  auto child = std::make_unique<ChildView>(overlay_, child_context_, std::move(view),
                                           [this](const std::string& gone) { children_.erase(gone); });
  children_.emplace(std::move(label), std::move(child));
  return Ok{};
}

// The name is turned into a JSON string here, while the payload must already be JSON. Recording
// notes that the event was sent, not that a page received it, and the lock is let go before post,
// which may run the script at once.
void HubApp::emit(std::string_view name, std::string payload) {
  std::string name_json;
  json::append_string(name_json, name);
  if (record_events_) {
    std::lock_guard hold(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  post([this, script = main::event_script(name_json, payload)] {
    // Checked when the work runs, not when emit is called, as the view may have changed in
    // between.
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// On the thread that runs the main loop the work is done at once, before post returns; from
// another thread it is queued while the loop runs. Callers therefore must not hold a lock that the
// work needs.
void HubApp::post(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             hand_over(std::make_unique<std::function<void()>>(std::move(work))),
                             free_data<std::function<void()>>);
}

Status<std::string> HubApp::create_tray(app::TrayDeclaration declaration) {
  // The project's icon lies in <resource folder>/icons; without it, the
  // icon theme's icon of that name.
  auto resources = main::resource_dir();
  std::string icon = "tessivar-hub";
  if (resources && platform::is_regular_file(*resources / "icons" / "tessivar-hub.svg", platform::LastLink::Follow))
    icon = (*resources / "icons" / "tessivar-hub.svg").string();
  // A failure leaves tray_ as it was; a success replaces the tray held before.
  auto created = IndicatorTray::create(std::move(declaration), icon);
  if (!created) return Err(std::move(created.error()));
  tray_ = std::move(*created);
  return Ok{};
}

app::Tray* HubApp::tray(std::string_view id) { return tray_ && tray_->id() == id ? tray_.get() : nullptr; }

std::string HubApp::tray_json() { return tray_ ? tray_->state_json() : "null"; }

// The code is stored before the loop is told to quit, so it is in place when gtk_main returns. The
// quit is posted because it has to reach the main loop's thread.
void HubApp::exit(int code) {
  exit_code_.store(code);
  post([] { gtk_main_quit(); });
}

// The flag is set before exit for the same reason: it must be there once the loop has ended.
void HubApp::restart() {
  restart_.store(true);
  exit(0);
}

// Returns true at once if a load has already finished, and false when the limit passes first. Call
// it off the main loop: on_load_changed sets the flag there, so waiting on that thread would block
// the very event awaited.
bool HubApp::wait_loaded(std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  return loaded_changed_.wait_for(hold, limit, [this] { return loaded_; });
}

std::string HubApp::events_json() {
  std::lock_guard hold(mutex_);
  return main::sent_events_json(events_);
}

gboolean HubApp::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing hides: the hub lives on in the tray until it is asked to quit.
  static_cast<HubApp*>(self)->hide_main();
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

void HubApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* app = static_cast<HubApp*>(self);
  // At this point the view's address is that of the new document. The flags are cleared only when
  // the hub's own page arrives, so another address leaves them standing.
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && config::is_local_content(uri, app->front_)) app->page_gone_ = app->showing_stopped_ = false;
    return;
  }
  // WebKit reports this after a failed load too, so loaded_ means the load has ended, not that it
  // succeeded.
  if (event != WEBKIT_LOAD_FINISHED) return;
  {
    // The flag changes under the mutex so a waiter cannot miss it between its check and its sleep.
    // The block ends before the notify, so woken threads need not wait for this lock.
    std::lock_guard hold(app->mutex_);
    app->loaded_ = true;
  }
  app->loaded_changed_.notify_all();
}

gboolean HubApp::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto* app = static_cast<HubApp*>(self);
  Text text(jsc_value_to_string(value));
  std::string message = text != nullptr ? text.get() : "";
  // Only the main view has this handler: its window and view are "main".
  const char* uri = webkit_web_view_get_uri(app->view_);
  // Judged by the address the view shows as the message is handled; no address counts as Remote.
  const config::Caller caller{app::kMainWindow, app::kMainWindow,
                              config::is_local_content(uri != nullptr ? uri : "", app->front_)
                                  ? config::Content::Local
                                  : config::Content::Remote};

  // The signal only lends the reply and the value, so references are taken for the time until the
  // answer. A raw pointer carries them because post takes a std::function, which must be copyable,
  // and PendingReply is not.
  gpointer pending = hand_over(
      std::make_unique<PendingReply>(PendingReply{decltype(PendingReply::reply)(webkit_script_message_reply_ref(reply)),
                                                  own(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))}));
  main::handle_page_message(*app, message, caller, app->bridge_key_, [app, pending](main::Answer answer) {
    app->post([pending, text = main::reply_text(answer)] { finish_reply(pending, text); });
  });
  // TRUE tells WebKit the message is handled; the reply itself may follow later.
  return TRUE;
}

void HubApp::serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<HubApp*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Missing assets and an unknown path end alike, in a not-found error; a null path is looked up
  // as an empty one.
  auto asset = app->assets_ != nullptr ? assets::find(*app->assets_, path != nullptr ? path : "") : std::nullopt;
  if (!asset) {
    Held<GError, g_error_free> error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page is not in this build"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // Size and type are taken before the body is moved out; the type is copied to get a
  // null-terminated text.
  const auto size = static_cast<gint64>(asset->body.size());
  const std::string type(asset->content_type);
  webkit_uri_scheme_request_finish(request, body_stream(std::move(asset->body)).get(), size, type.c_str());
}

// Reads all it needs from WebKit here on the main loop, since the file work runs on other threads.
// Local takes both: the request comes from the main view, and that view shows the hub's own
// content. A request from another view gets an empty view label and counts as Remote.
void HubApp::serve_chat_file(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<HubApp*>(self);
  const bool from_main = webkit_uri_scheme_request_get_web_view(request) == app->view_;
  const char* uri = webkit_web_view_get_uri(app->view_);
  const bool local = from_main && config::is_local_content(uri != nullptr ? uri : "", app->front_);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  chat::FileRequest file{config::Caller{app::kMainWindow, from_main ? app::kMainWindow : "",
                                        local ? config::Content::Local : config::Content::Remote},
                         method != nullptr ? method : "GET", path != nullptr ? path : "", request_headers(request)};
  // Keeps the request alive after this handler returns. It is taken before the spawn because
  // finish_chat_file releases it on either path, the answer from the pool or the catch below.
  g_object_ref(request);
  try {
    runtime::spawn(app->runtime_.io().get_executor(), serve_chat_file_on_pool(*app, request, std::move(file)),
                   "chat file");
  } catch (const std::exception& e) {
    // Nothing took the work: the page gets its answer all the same.
    finish_chat_file(request,
                     chat::error_response(500, std::string("Could not read the file: ") + e.what(), std::nullopt));
  }
}

}  // namespace tessivar::shell
