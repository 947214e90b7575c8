/*
 * Takes JSON-RPC messages one line at a time and writes the scripted answers. A message without an
 * id is treated as a notification; the others go to a handler by method name, which answers
 * through reply or fail into the shared LineOut. The script variables are read when they are
 * needed and no listing state is kept, so the page number travels in the cursor alone. Delayed
 * echoes and the change flood run on detached threads that hold a reference to the LineOut, so it
 * must outlive them.
 */
#include "protocol.hpp"

#include "json/value.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace fake_mcp {

namespace {

using nlohmann::json;
using tessivar::json::parse;
using tessivar::json::write_compact;

// Unset and empty look the same to callers of this one. Where the difference matters, as in the
// env tool, getenv is called directly.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Text that doesn't parse as JSON gives the fallback, just as an unset variable does.
json env_json(const char* name, json fallback) {
  std::string text = env(name);
  if (text.empty()) return fallback;
  auto value = parse(text);
  return value ? *value : fallback;
}

void reply(LineOut& out, const json& id, json result) {
  out.write(write_compact(json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}));
}

void fail(LineOut& out, const json& id, int code, const std::string& message) {
  out.write(write_compact(json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}}));
}

json text_content(const std::string& text) { return {{"content", json::array({{{"type", "text"}, {"text", text}}})}}; }

// A missing argument and one that isn't a string both read as "".
std::string text_arg(const json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

void initialize(LineOut& out, const json& id) {
  std::string mode = env("FAKE_MCP_INIT");
  if (mode == "silent") return;
  // Sleeps on the thread that reads the input, so later requests wait as well. A refusal is
  // delayed too, while "silent" has already returned.
  if (long ms = std::strtol(env("FAKE_MCP_INIT_DELAY_MS").c_str(), nullptr, 10); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (mode == "refuse") return fail(out, id, -32603, "initialize refused");
  json result = {{"capabilities", {{"tools", {{"listChanged", true}}}}}, {"protocolVersion", "2025-06-18"}};
  if (mode == "numeric_name") result["serverInfo"] = {{"name", 5}, {"version", "1.0.0"}};
  else if (mode != "no_info") result["serverInfo"] = {{"name", "fake-mcp"}, {"version", "1.2.3"}};
  reply(out, id, std::move(result));
}

void list_tools(LineOut& out, const json& id, const json& params) {
  if (std::string error = env("FAKE_MCP_LIST_ERROR"); !error.empty()) return fail(out, id, -32000, error);
  // No cursor means page 0 and "c2" page 2. An empty cursor is still a cursor, so it asks for page
  // 1 and a test can tell it from an absent one. Other texts fall back to page 0.
  std::size_t page = 0;
  if (auto c = params.find("cursor"); c != params.end() && c->is_string()) {
    std::string cursor = c->get<std::string>();
    if (cursor.empty()) page = 1;
    else if (cursor[0] == 'c') page = std::strtoul(cursor.c_str() + 1, nullptr, 10);
  }
  // Checked before FAKE_MCP_PAGES, which has no effect while this is on. Page 3 holds the tool
  // "t3" and points to "c4".
  if (env("FAKE_MCP_ENDLESS") == "1") {
    return reply(out, id,
                 {{"tools", json::array({{{"name", "t" + std::to_string(page)}}})},
                  {"nextCursor", "c" + std::to_string(page + 1)}});
  }
  json pages = env_json("FAKE_MCP_PAGES", json::array({*parse(default_tools())}));
  // This result has no nextCursor, so a listing that runs past the end stops here. Scripted pages
  // are sent untouched and must carry their own nextCursor to be followed by another.
  if (!pages.is_array() || page >= pages.size()) return reply(out, id, {{"tools", json::array()}});
  reply(out, id, pages[page]);
}

void call_tool(LineOut& out, const json& id, const json& params) {
  std::string name = text_arg(params, "name");
  json args = params.value("arguments", json::object());
  if (name == "echo") return reply(out, id, text_content("Echo: " + text_arg(args, "message")));
  if (name == "env") {
    const char* v = std::getenv(text_arg(args, "name").c_str());
    return reply(out, id, text_content(v ? v : "(unset)"));
  }
  if (name == "raw") {
    // The id is inserted as JSON text, so a string id keeps its quotes: {"id":$ID} becomes
    // {"id":7} or {"id":"a"}.
    std::string id_text = write_compact(id);
    for (const auto& line : args.value("lines", json::array())) {
      std::string text = line.is_string() ? line.get<std::string>() : write_compact(line);
      // The search resumes behind the inserted id, so an id that itself contains "$ID" can't make
      // the loop run forever.
      for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + id_text.size()))
        text.replace(at, 3, id_text);
      out.write(text);
    }
    return;
  }
  if (name == "delay") {
    auto ms = args.value("ms", 0);
    // The id and message are copied because the call returns before the thread uses them; only out
    // is shared. Requests that come meanwhile can be answered first.
    std::thread([&out, id, ms, message = text_arg(args, "message")] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply(out, id, text_content("Echo: " + message));
    }).detach();
    return;
  }
  if (name == "oversized") {
    std::string text(args.value("bytes", std::size_t{0}), 'x');
    return reply(out, id, text_content(text));
  }
  if (name == "hang") return;
  if (name == "exit") {
    std::fflush(nullptr);
    // Ends the process at once, without waiting for detached threads or running destructors.
    _exit(args.value("code", 0));
  }
  fail(out, id, -32602, "Unknown tool: " + name);
}

constexpr std::string_view kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// Change announcements as fast as the engine takes them, on a thread of
// their own, so requests are still answered meanwhile; "flood ended" goes to
// FAKE_MCP_EVENTS after `ms` milliseconds.
void flood(LineOut& out, long ms) {
  std::thread([&out, ms] {
    // The time is checked between writes, and a write blocks while the pipe is full, so the flood
    // can last longer than `ms` if the engine reads slowly.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) out.write(kListChanged);
    if (const char* events = std::getenv("FAKE_MCP_EVENTS")) {
      if (FILE* f = std::fopen(events, "a")) {
        std::fputs("flood ended\n", f);
        std::fclose(f);
      }
    }
  }).detach();
}

}  // namespace

void LineOut::write(std::string_view text) {
  // Held until the whole line is out: a pipe may take only part of it per write, and another
  // thread's line must not land in the gap.
  std::lock_guard lock(mu_);
  std::string line(text);
  line += '\n';
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string default_tools() {
  // A single page without nextCursor. call_tool also accepts names that aren't listed here, such
  // as hang and exit.
  return R"({"tools":[)"
         R"({"name":"echo","description":"Echoes the message","inputSchema":{"type":"object","properties":{"message":{"type":"string"}}}},)"
         R"({"name":"delay","description":"Echoes after a while","inputSchema":{"type":"object"}},)"
         R"({"name":"raw","inputSchema":{"type":"object"}}]})";
}

bool answer(const std::string& line, LineOut& out) {
  auto message = parse(line);
  // A line that is no JSON object is dropped without an error reply, and reading goes on.
  if (!message || !message->is_object()) return true;
  const json& m = *message;
  auto method = m.find("method");
  if (method == m.end() || !method->is_string()) return true;  // answers to its own requests: only recorded
  std::string name = method->get<std::string>();
  json params = m.value("params", json::object());
  auto id = m.find("id");
  // Notifications get no response, whatever their name. The scripted lines go out first, then the
  // counted announcements, and the flood last because it carries on in the background.
  if (id == m.end()) {
    if (name == "notifications/initialized") {
      for (const auto& l : env_json("FAKE_MCP_AFTER_INIT", json::array()))
        out.write(l.is_string() ? l.get<std::string>() : write_compact(l));
      const long changes = std::strtol(env("FAKE_MCP_LIST_CHANGED").c_str(), nullptr, 10);
      for (long i = 0; i < changes; ++i) out.write(kListChanged);
      if (long ms = std::strtol(env("FAKE_MCP_FLOOD_LIST_CHANGED_MS").c_str(), nullptr, 10); ms > 0) flood(out, ms);
    }
    return true;
  }
  // stop_reading is tested before the general tools/call branch, which would otherwise answer it
  // as an unknown tool. It gets no reply.
  if (name == "initialize") initialize(out, *id);
  else if (name == "tools/list") list_tools(out, *id, params);
  else if (name == "tools/call" && params.value("name", "") == "stop_reading") return false;
  else if (name == "tools/call") call_tool(out, *id, params);
  else fail(out, *id, -32601, "Method not found: " + name);
  return true;
}

}  // namespace fake_mcp
