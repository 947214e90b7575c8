#include "main/page.hpp"

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace tessivar::main {

namespace {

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
})();
)js";

constexpr std::string_view kPlaceholder = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tessivar Hub</title>
<style>
  html, body { margin: 0; height: 100%; background: #0e0e0d; color: #ecebe6;
    font: 15px/1.5 system-ui, sans-serif; }
  main { height: 100%; display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 18px; }
  .mark { width: 120px; height: 120px; border-radius: 28px;
    background: conic-gradient(from 200deg, #ff7a59, #ffcc4d, #5ad1a0, #4d9fff, #b57aff, #ff7a59); }
  h1 { margin: 0; font-size: 34px; font-weight: 650; letter-spacing: 0.01em;
    background: linear-gradient(90deg, #ffcc4d, #ff7a59 45%, #b57aff); -webkit-background-clip: text; color: transparent; }
  #engine { padding: 8px 16px; border-radius: 10px; background: #1c1c1a; color: #b9b8b1; }
  #engine.ok { color: #5ad1a0; }
  #engine.failed { color: #ff8b7a; }
</style>
</head>
<body>
<main>
  <div class="mark"></div>
  <h1>Tessivar Hub</h1>
  <div id="engine">Connecting to the engine…</div>
</main>
<script>
  const line = document.getElementById("engine");
  window.__TESSIVAR_HUB__.invoke("engine_connection").then(
    (connection) => { line.className = "ok"; line.textContent = "Engine connected at " + connection.baseUrl; },
    (error) => { line.className = "failed"; line.textContent = "Engine: " + (typeof error === "string" ? error : JSON.stringify(error)); });
</script>
</body>
</html>
)html";

}  // namespace

std::string_view placeholder_page() { return kPlaceholder; }

std::string bridge_script(std::string_view key) {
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
  std::string s = "window.__TESSIVAR_HUB_DISPATCH__ && window.__TESSIVAR_HUB_DISPATCH__(";
  s.append(name).append(", ").append(payload).append(");");
  return s;
}

bool is_local_document(std::string_view uri, std::string_view dev_url) {
  if (uri.starts_with(kAppStart)) return true;
  if (dev_url.empty() || !uri.starts_with(dev_url)) return false;
  // The address itself or a path below it, never another host that merely
  // begins with its name (http://localhost:5173.evil).
  std::string_view rest = uri.substr(dev_url.size());
  return rest.empty() || dev_url.ends_with('/') || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

Result<HookScript, std::string> hook_script(std::string_view line) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) return Err(std::string("a request is one JSON object"));
  if (auto js = request->find("js"); js != request->end() && js->is_string()) {
    return HookScript{"try { const value = await (async () => {\n" + js->get<std::string>() +
                      "\n})(); return JSON.stringify({ ok: true, value: value === undefined ? null : value }); }"
                      " catch (error) { return JSON.stringify({ ok: false, error: error instanceof Error ?"
                      " String(error) : error }); }"};
  }
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) return Err(std::string("a request names cmd, js or events"));
  auto args = request->find("args");
  std::string args_text = args == request->end() ? "{}" : json::write_compact(*args);
  return HookScript{"return JSON.stringify(await window.__TESSIVAR_HUB__.invoke(" + json::string_text(cmd->get<std::string>()) +
                    ", " + args_text + ").then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })));"};
}

bool is_hook_request(std::string_view line, std::string_view flag) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) return false;
  auto asked = request->find(flag);
  return asked != request->end() && *asked == true;
}

}  // namespace tessivar::main
