// The MCP route tests' engine: a test engine with short stop waits, the
// hub's secret, a subscription to the events, and mcp.json in its home.
#pragma once

#include "api/app_state.hpp"
#include "doubles/fake_mcp.hpp"
#include "json/value.hpp"
#include "mcp/manager.hpp"
#include "runtime/events.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessivar::testing {

// An entry that starts the fake MCP server, with `more` members.
inline std::string fake_mcp_entry(const nlohmann::json& more = nlohmann::json::object()) {
  nlohmann::json entry = more;
  entry["command"] = doubles::fake_mcp_program().string();
  return json::write_compact(entry);
}

class McpEngineTest : public ::testing::Test {
 protected:
  std::filesystem::path registry_path() const { return engine.home() / ".tessivar/mcp.json"; }
  void write_registry(const std::string& text) { put(registry_path(), text); }
  std::string registry_text() const { return slurp(registry_path()); }
  mcp::McpManager& manager() { return *engine.state().mcp; }

  HttpReply post(const std::string& target, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return engine.call({"POST", target, hub, headers, body, {}});
  }
  HttpReply del(const std::string& target) { return engine.call({"DELETE", target, hub, {}, {}, {}}); }
  HttpReply get(const std::string& target) { return engine.get(target, hub); }

  // The MCP events published so far. The lines the link writes to every
  // started child ("out": the initialize request, when the fake server
  // does not speak the protocol) are left out, here and in the logs below.
  std::vector<runtime::EngineEvent> mcp_events() {
    std::vector<runtime::EngineEvent> out;
    while (auto next = events.try_read()) {
      auto* e = std::get_if<runtime::EngineEvent>(&*next);
      if (e == nullptr || !e->kind.starts_with("mcp.")) continue;
      if (e->kind == "mcp.log" && e->data.at("entry").at("stream") == "out") continue;
      out.push_back(*e);
    }
    return out;
  }
  std::vector<records::LogLine> log_outside_link(const std::string& name) {
    std::vector<records::LogLine> out;
    for (auto& line : manager().log_lines(name))
      if (line.stream != "out") out.push_back(std::move(line));
    return out;
  }
  std::vector<std::string> log_texts(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& line : log_outside_link(name)) out.push_back(line.text);
    return out;
  }
  static bool eventually(const std::function<bool()>& done) {
    return testing::eventually(done, std::chrono::seconds(10));
  }

  // The engine's own wait before a kill: a sanitized child on a loaded
  // machine took past 1.5 s to see its input end. No test here waits it out
  // (their servers end at the end of their input), so it costs nothing.
  TestEngine engine{TestEngineOptions{.mcp_timing = {std::chrono::seconds(10), std::chrono::seconds(3)}}};
  std::string hub = engine.add_client("hub");
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);
};

}  // namespace tessivar::testing
