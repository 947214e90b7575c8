// The main view's guards: only the hub's own page is ever loaded in it, the
// page comes back when its web process dies, and the right-click menu holds
// only the editing entries. The chat's browser tabs have guards of their own.
#include "shell/hub_app.hpp"

#include "base/ascii.hpp"
#include "base/test_hooks.hpp"
#include "json/value.hpp"
#include "main/main.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace tessivar::shell {

namespace {

// A crash loop must not spin the machine: past one reload a minute, the
// hub shows its own page and waits for the user. A test build may widen the
// gap (TESSIVAR_TEST_REVIVAL_GAP_S), so a slow machine still sees the second
// death within it.
std::chrono::seconds revival_gap() {
  static const std::chrono::seconds gap = [] {
    auto seconds = ascii::parse_u64(test_hooks::build_value("REVIVAL_GAP_S", "60"), 86'400);
    return std::chrono::seconds(seconds.value_or(60));
  }();
  return gap;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went past its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "the hub ended it";
  }
  return "for an unknown reason";
}

// The hub's own page, drawn in the window's colour; its one button asks the
// hub to load its page again (a document of about:blank may not navigate to
// the app scheme itself).
std::string stopped_page(app::Colour background) {
  const bool dark = background.red + background.green + background.blue < 3 * 128;
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", background.red, background.green, background.blue);
  return std::string("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tessivar Hub</title>") +
         "<style>body{margin:0;height:100vh;display:flex;flex-direction:column;align-items:center;" +
         "justify-content:center;gap:16px;font:15px system-ui,sans-serif;background:" + colour +
         ";color:" + (dark ? "#ecebe8" : "#1d1d1b") + "}h1{font-size:20px;font-weight:600;margin:0}" +
         "p{margin:0;opacity:.75}button{font:inherit;padding:8px 20px;border-radius:8px;border:0;" +
         "background:#d9772b;color:#fff;cursor:pointer}</style></head><body>" +
         "<h1>Tessivar Hub stopped drawing its window</h1>" +
         "<p>The part that draws the page ended again within a minute.</p>" +
         "<button id=\"reload\" onclick=\"window.webkit.messageHandlers." + kReviveHandler +
         ".postMessage('')\">Reload</button></body></html>";
}

// The entries kept over editable text and a selection, by name; none for
// every other entry.
const char* editing_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "Cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "Copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "Paste";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "Select All";
    default: return nullptr;
  }
}

}  // namespace

void HubApp::load_page() { webkit_web_view_load_uri(view_, std::string(front_.start()).c_str()); }

void HubApp::show_stopped_page() {
  showing_stopped_ = true;
  const std::string page = stopped_page(background_);
  webkit_web_view_load_html(view_, page.c_str(), nullptr);
}

void HubApp::on_revive_asked(WebKitUserContentManager*, gpointer, gpointer self) {
  auto* app = static_cast<HubApp*>(self);
  if (!app->showing_stopped_) return;
  app->load_page();
}

void HubApp::revive_page() {
  if (!page_gone_ && !showing_stopped_) return;
  std::fputs("main view: a later launch reloads the page\n", stderr);
  load_page();
}

gboolean HubApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* app = static_cast<HubApp*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && config::main_view_may_load(address, app->front_)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  main::leave_main_view(*app, address);
  return TRUE;
}

void HubApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* app = static_cast<HubApp*>(self);
  app->page_gone_ = true;
  const auto now = std::chrono::steady_clock::now();
  if (app->last_revival_ && now - *app->last_revival_ < revival_gap()) {
    std::fprintf(stderr, "main view: the page's web process ended (%s) again within a minute; the page waits\n",
                 termination_text(reason));
    app->show_stopped_page();
    return;
  }
  std::fprintf(stderr, "main view: the page's web process ended (%s); loading the page again\n",
               termination_text(reason));
  app->last_revival_ = now;
  app->load_page();
}

gboolean HubApp::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                 gpointer self) {
  auto* app = static_cast<HubApp*>(self);
  std::vector<WebKitContextMenuItem*> drop;
  std::string kept = "[";
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  const bool selection = webkit_hit_test_result_context_is_selection(hit);
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(entry);
    const char* name = editing_name(action);
    if (name == nullptr || !(editable || selection)) {
      drop.push_back(entry);
      continue;
    }
    if (kept.size() > 1) kept += ',';
    kept += json::string_text(name);
  }
  for (WebKitContextMenuItem* entry : drop) webkit_context_menu_remove(menu, entry);
  app->last_menu_ = kept + "]";
  // No entry left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

std::string HubApp::menu_json() { return last_menu_.value_or("null"); }

std::string HubApp::page_json() {
  return std::string("{\"stopped\":") + (showing_stopped_ ? "true" : "false") +
         ",\"gone\":" + (page_gone_ ? "true" : "false") + "}";
}

}  // namespace tessivar::shell
