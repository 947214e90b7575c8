// The browser tabs: the commands, the own-page rule and each tab's
// handlers. A tab is found again by its label at every step.
#include "chat_browser/chat_browser.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "chat/chat.hpp"
#include "config/config.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "net/url.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace tessivar::chat_browser {

namespace {

// Opens web pages as child webviews of the main window and steers them. open() checks the address,
// then sends a tab that is already there to it, or has tab_view() describe a new one and creates
// that. The handlers set in tab_view() hold further navigations to the same address rule and
// report loading, titles, downloads and keys to the chat screen as JSON events. Handlers keep the
// tab's id, not a pointer, so a closed tab is simply not found. They hold app by reference, so it
// must outlive every tab.
constexpr std::string_view kLabelPrefix = "chat-browser-";
// With the 13 characters of the prefix, a label is at most 37 characters long.
constexpr std::size_t kTabIdLimit = 24;
// Both key paths in tab_view() check against this list, so an action missing here is dropped
// without an event.
constexpr std::array<std::string_view, 6> kKeyActions{"new-tab", "reopen-tab", "close-tab",
                                                      "address", "next-tab",   "prev-tab"};
// The shell's hosts of the hub's own pages; the app scheme's host joins them.
constexpr std::array<std::string_view, 3> kShellHosts{"chatfile.localhost", "ipc.localhost", "asset.localhost"};

// Does not check the id; find_tab() does so before it calls this, and open() before it builds a
// view.
std::string tab_label(std::string_view tab) { return std::string(kLabelPrefix) + std::string(tab); }

const std::string& app_host() {
  // Worked out once, at the first call. Empty when the start address does not parse, which
  // is_own_page() has to test for.
  static const std::string host = [] {
    auto start = net::Url::parse(config::kAppStart);
    return start ? start->host() : std::string();
  }();
  return host;
}

void send(app::App& app, std::string_view event, const nlohmann::json& payload) {
  app.emit(event, json::write_compact(payload));
}

// Focus back to the chat screen first, so the shortcut's effect lands there.
void send_key(app::App& app, const std::string& tab, std::string_view action) {
  if (app::WebView* main = app.webview(app::kMainWindow)) main->focus();
  send(app, "chat:browser-key", {{"action", action}, {"tab", tab}});
}

// The view points into the caller's string, which must outlive it; the handlers pass their own
// captured copy.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

bool is_key_action(std::string_view action) {
  for (auto known : kKeyActions)
    if (known == action) return true;
  return false;
}

// "tab-1" passes; an empty id, "Tab 1" or one of 25 characters does not.
bool valid_tab_id(std::string_view tab) {
  if (tab.empty() || tab.size() > kTabIdLimit) return false;
  for (char c : tab)
    if (!ascii::is_lower(c) && !ascii::is_digit(c) && c != '-') return false;
  return true;
}

// Null means either a malformed id or no such tab; callers can't tell the two apart.
app::WebView* find_tab(app::App& app, std::string_view tab) {
  if (!valid_tab_id(tab)) return nullptr;
  return app.webview(tab_label(tab));
}

// False also for text that does not parse, so false alone does not mean a web page; is_web_page()
// checks parsing and scheme itself.
bool is_own_page(std::string_view url, std::optional<std::string_view> dev_url) {
  auto parsed = net::Url::parse(url);
  if (!parsed) return false;
  if (parsed->has_host()) {
    const std::string host = ascii::lower(parsed->host());
    for (auto own : kShellHosts)
      if (host == own) return true;
    const std::string& front = app_host();
    // The added dot keeps a host that merely ends in the same letters from matching. With an empty
    // front it would match every host ending in a dot, hence the test.
    if (!front.empty() && (host == front || host.ends_with("." + front))) return true;
  }
  if (!dev_url) return false;
  auto dev = net::Url::parse(*dev_url);
  return dev && parsed->host() == dev->host() && parsed->port_or_default() == dev->port_or_default();
}

bool is_web_page(std::string_view url, std::optional<std::string_view> dev_url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return false;
  return !is_own_page(url, dev_url);
}

Result<std::string, std::string> check_address(std::string_view tab, std::string_view url,
                                               std::optional<std::string_view> dev_url) {
  if (!valid_tab_id(tab)) return Err(std::string("That is not a browser tab."));
  std::string text(utf8::trim_space(url));
  // Must come before parsing: "localhost:3000" would otherwise be read as an address with the
  // scheme "localhost".
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parsed = net::Url::parse(text);
  if (!parsed) return Err(std::string("That is not a web address."));
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return Err(std::string("Only http and https pages can open here."));
  // Judges the normalised href, the same text that is returned and then opened.
  if (is_own_page(parsed->href(), dev_url)) return Err(std::string("Tessivar's own pages can't open in the browser."));
  return parsed->href();
}

Result<std::string, std::string> open(app::App& app, std::string_view tab, std::string_view url,
                                      std::optional<std::string_view> dev_url) {
  auto address = check_address(tab, url, dev_url);
  if (!address) return address;
  // An existing tab keeps its nonce and handlers, and with them the dev_url it was created with;
  // the one passed now only counts for the check above.
  if (app::WebView* view = find_tab(app, tab)) {
    if (auto went = view->navigate(*address); !went) return Err(went.error());
    return address;
  }
  if (app.window(app::kMainWindow) == nullptr) return Err(std::string("The chat window is not open."));
  std::optional<std::string> dev;
  // The handlers live longer than this call, so they need a string of their own instead of the
  // caller's view.
  if (dev_url) dev.emplace(*dev_url);
  app::ChildWebView view = tab_view(app, tab, *address, new_nonce(), std::move(dev));
  // Has to run before the next step, which moves view away together with its data_dir.
  if (auto folder = files::create_folders(view.data_dir); !folder) return Err(folder.error());
  auto created = app.create_child_webview(app::kMainWindow, std::move(view));
  if (!created) return Err(created.error());
  // Shown at 1 by 1 until placed when this fails.
  if (app::WebView* view = find_tab(app, tab)) (void)view->hide();
  // A new tab is not shown by this function; set_bounds() does that once the place is known.
  return address;
}

// Only builds the description and creates nothing. The id and address must have been checked
// already, as open() does through check_address().
app::ChildWebView tab_view(app::App& app, std::string_view tab_id, std::string url, std::string nonce,
                           std::optional<std::string> dev_url) {
  const std::string tab(tab_id);
  app::ChildWebView view;
  view.label = tab_label(tab);
  view.url = std::move(url);
  // The script and on_navigation below must hold the same nonce, or the tab's keys stop working.
  view.page_script = key_script(nonce);
  // One folder for all tabs, so what the pages store there is shared between them.
  view.data_dir = chat::chat_dir() / "browser";
  view.on_navigation = [&app, tab, nonce, dev_url](std::string_view address) {
    auto parsed = net::Url::parse(address);
    if (parsed && parsed->scheme() == "tessivar-key") {
      const std::string path = parsed->path();
      std::string_view proof = path;
      while (proof.starts_with('/')) proof.remove_prefix(1);
      while (proof.ends_with('/')) proof.remove_suffix(1);
      if (parsed->has_host() && proof == nonce && is_key_action(parsed->host())) send_key(app, tab, parsed->host());
      return false;
    }
    // Links and redirects inside the page meet the rule that check_address() applied to the first
    // address.
    return is_web_page(address, as_view(dev_url));
  };
  view.on_page_load = [&app, tab](std::string_view address, bool started) {
    send(app, "chat:browser", {{"loading", started}, {"tab", tab}, {"url", address}});
  };
  view.on_title_changed = [&app, tab](std::string_view title) {
    send(app, "chat:browser-title", {{"tab", tab}, {"title", title}});
  };
  // No second webview is made: a page that asks for a new window is loaded in the same tab, and
  // other addresses are ignored.
  view.on_new_window = [&app, tab, dev_url](std::string_view address) {
    if (!is_web_page(address, as_view(dev_url))) return;
    if (app::WebView* same = find_tab(app, tab)) (void)same->navigate(address);
  };
  view.on_download = [&app, tab](std::string_view address) {
    send(app, "chat:browser-download", {{"tab", tab}, {"url", address}});
  };
  // Shortcuts reported by the webview itself carry no nonce; only the action's name is checked.
  view.on_shortcut = [&app, tab](std::string_view action) {
    if (is_key_action(action)) send_key(app, tab, action);
  };
  return view;
}

Status<std::string> set_bounds(app::App& app, std::string_view tab, double x, double y, double width, double height,
                               bool visible) {
  app::WebView* view = find_tab(app, tab);
  if (view == nullptr) return Ok{};
  // A width or height under 2 counts as hidden: 1 by 300 hides the tab, 2 by 2 shows it.
  if (!visible || width < 2 || height < 2) return view->hide();
  if (auto placed = view->set_position(x, y); !placed) return placed;
  if (auto sized = view->set_size(width, height); !sized) return sized;
  // Shown last, so the tab does not appear at its old place first; a failure above leaves its
  // visibility as it was.
  return view->show();
}

// For the scripted actions, success means that the script was handed over, not that the page
// moved: history.back() does nothing on the first page.
Status<std::string> navigate_history(app::App& app, std::string_view tab, std::string_view action) {
  app::WebView* view = find_tab(app, tab);
  if (view == nullptr) return Err(std::string("The browser is not open."));
  if (action == "back") return view->run_script("history.back()");
  if (action == "forward") return view->run_script("history.forward()");
  if (action == "reload") return view->reload();
  if (action == "stop") return view->run_script("window.stop()");
  return Err("Unknown browser action: " + std::string(action));
}

// Empty when there is no such tab, no address yet, or one that does not parse.
std::string current_url(app::App& app, std::string_view tab) {
  app::WebView* view = find_tab(app, tab);
  auto address = view != nullptr ? view->url() : std::nullopt;
  if (!address) return "";
  auto parsed = net::Url::parse(*address);
  return parsed ? parsed->href() : std::string();
}

// Closing a tab that is already gone succeeds, so it can be repeated.
Status<std::string> close(app::App& app, std::string_view tab) {
  app::WebView* view = find_tab(app, tab);
  return view != nullptr ? view->close() : Status<std::string>(Ok{});
}

// Eight random bytes give 16 hex digits; open() draws new ones for each tab it creates.
std::string new_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  crypto::random_bytes(bytes);
  return crypto::hex(bytes);
}

}  // namespace tessivar::chat_browser
