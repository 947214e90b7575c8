/*
 * Builds the texts that pass between the hub and its page: JavaScript to run there and JSON to
 * answer with. The bridge script sets up the page's end, from which a command goes out as one JSON
 * text with the key and its reply comes back as JSON holding ok and a value or an error. Event
 * scripts call the dispatch function which that bridge defines, so the bridge has to run before an
 * event can reach a listener. Test hook requests become function bodies that call the same bridge
 * or run given code. No state is kept here between calls.
 */
#include "main/page.hpp"

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

namespace tessivar::main {

namespace {

// The early return keeps a second run in the same window from replacing the bridge and losing its
// listeners. Dispatch walks a copy of the listeners, so a handler may call listen or unlisten
// during delivery; one removed midway still gets that event. A handler that throws is logged and
// the rest still run.
constexpr std::string_view kBridge = R"js((() => {
  if (window.__TESSIVAR_HUB__) return;
  const key = __TESSIVAR_BRIDGE_KEY__;
  const listeners = new Map();
  let nextId = 1;
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const hub = {
    invoke(cmd, args) {
      const message = JSON.stringify({ cmd: String(cmd), args: isObject(args) ? args : {}, key });
      return window.webkit.messageHandlers.hub.postMessage(message).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event: String(event), handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
  };
  const dispatch = (event, payload) => {
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__TESSIVAR_HUB__", { value: Object.freeze(hub) });
  Object.defineProperty(window, "__TESSIVAR_HUB_DISPATCH__", { value: dispatch });

  // Drag regions: a primary press on a marked element, not on a control
  // inside it, moves the window; a double click maximizes or restores it.
  const controls = "button, a, input, textarea, select, label, [role=button], [contenteditable], [data-no-drag]";
  window.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest("[data-drag-region]");
    if (!region) return;
    const control = event.target.closest(controls);
    if (control && region.contains(control)) return;
    const operation = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    hub.invoke(operation, { label: "main" }).catch(() => {});
  }, true);

  // The page's notifications go through the hub; the permission query is
  // asked only while the permission is undecided.
  let permission = "default";
  class HubNotification extends EventTarget {
    static get permission() { return permission; }
    static requestPermission() {
      return hub.invoke("plugin:notification|request_permission").then((answer) => {
        permission = answer === "granted" ? "granted" : "denied";
        return permission;
      }, () => permission);
    }
    constructor(title, options) {
      super();
      this.title = String(title);
      this.body = options && options.body !== undefined ? String(options.body) : "";
      hub.invoke("plugin:notification|notify", { options: { title: this.title, body: this.body } }).catch(() => {});
    }
    close() {}
  }
  hub.invoke("plugin:notification|is_permission_granted").then((granted) => {
    if (granted === true && permission === "default") permission = "granted";
  }, () => {});
  Object.defineProperty(window, "Notification", { value: HubNotification, writable: true, configurable: true });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view key) {
  // The slot has to stand in kBridge exactly as spelt here: if find came back with npos, replace
  // would throw std::out_of_range. It stands there without quotes, because the JSON text put in
  // its place brings its own.
  constexpr std::string_view kSlot = "__TESSIVAR_BRIDGE_KEY__";
  std::string script(kBridge);
  script.replace(script.find(kSlot), kSlot.size(), json::string_text(key));
  return script;
}

std::string new_bridge_key() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::random_bytes(bytes);
  return crypto::hex(std::span<const std::uint8_t>(bytes));
}

std::string event_script(std::string_view name, std::string_view payload) {
  // The check before the call makes the script do nothing in a page where the bridge has not run.
  std::string s = "window.__TESSIVAR_HUB_DISPATCH__ && window.__TESSIVAR_HUB_DISPATCH__(";
  // Both texts go in as they are, so the name must arrive already quoted: "hub:visible" with its
  // quotes and the payload true end the script with ("hub:visible", true);.
  s.append(name).append(", ").append(payload).append(");");
  return s;
}

std::string window_state_payload(bool maximized) {
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("maximized");
  w.boolean(maximized);
  w.end_object();
  return out;
}

std::string window_look_json(const WindowLook& look) {
  // Room for "#", four pairs of digits and the terminating null: red 255, green 128, blue 0 and
  // alpha 255 give #ff8000ff.
  char colour[10];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x%02x", look.background.red, look.background.green,
                look.background.blue, look.background.alpha);
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("preferDark");
  w.boolean(look.prefer_dark);
  w.key("background");
  w.string(colour);
  w.key("maximized");
  w.boolean(look.maximized);
  w.end_object();
  return out;
}

std::string sent_events_json(const SentEvents& events) {
  std::string out;
  json::Writer w(out, false);
  w.begin_array();
  for (const auto& [name, payload] : events) {
    w.element();
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("payload");
    // The payload is JSON text already; written as a string it would be quoted a second time, and
    // true would reach the reader as "true".
    w.raw(payload);
    w.end_object();
  }
  w.end_array();
  return out;
}

Result<HookScript, std::string> hook_script(std::string_view line) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) return Err(std::string("a request is one JSON object"));
  // js is looked at before cmd, so a request with both runs the js; a js that is no string falls
  // through to cmd.
  if (auto js = request->find("js"); js != request->end() && js->is_string()) {
    auto view = request->find("view");
    // The line breaks around the code keep a closing // comment in it from swallowing the wrapper.
    // An undefined value becomes null because JSON.stringify would drop the member, and an Error
    // becomes its text because it would otherwise be written as {}.
    return HookScript{"try { const value = await (async () => {\n" + js->get<std::string>() +
                          "\n})(); return JSON.stringify({ ok: true, value: value === undefined ? null : value }); }"
                          " catch (error) { return JSON.stringify({ ok: false, error: error instanceof Error ?"
                          " String(error) : error }); }",
                      view != request->end() && view->is_string() ? view->get<std::string>() : "main"};
  }
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) return Err(std::string("a request names cmd, js or events"));
  auto args = request->find("args");
  // Args that are no object are passed on here; the bridge's invoke puts {} in their place.
  std::string args_text = args == request->end() ? "{}" : json::write_compact(*args);
  return HookScript{"return JSON.stringify(await window.__TESSIVAR_HUB__.invoke(" +
                    json::string_text(cmd->get<std::string>()) + ", " + args_text +
                    ").then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })));"};
}

bool is_hook_request(std::string_view line, std::string_view flag) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) return false;
  auto asked = request->find(flag);
  // Only the JSON boolean matches: 1 and "true" are not equal to it.
  return asked != request->end() && *asked == true;
}

}  // namespace tessivar::main
