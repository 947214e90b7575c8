// A test engine with the memory routes and a hand on the database beneath
// them: rows are put in directly, so each test states exactly the times,
// counts and links its case turns on, and reads back what a route changed.
#pragma once

#include "support/test_engine.hpp"

#include "memory/memory.hpp"
#include "memory/sql.hpp"
#include "memory_api/state.hpp"
#include "runtime/events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tessivar::testing {

struct MemoryRow {
  std::string id;
  std::string content;
  std::string kind = "user";
  std::string scope = "user";
  std::optional<std::string> project = std::nullopt;
  std::string tags = "";
  std::int64_t importance = 3;
  std::int64_t created_at = 1'000;
  std::int64_t updated_at = 1'000;
  std::optional<std::int64_t> last_used_at = std::nullopt;
  std::int64_t uses = 0;
  std::optional<std::string> supersedes = std::nullopt;
  std::optional<std::string> superseded_by = std::nullopt;
  std::optional<std::string> app = std::string("quodex");
};

class MemoryFixture : public ::testing::Test {
 protected:
  TestEngine engine;
  std::string hub = engine.add_client("hub");
  std::string quodex = engine.add_client("quodex");
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);

  memory::MemoryStore& store() {
    auto s = engine.state().memory->store();
    EXPECT_TRUE(s.ok());
    return **s;
  }

  void insert(const MemoryRow& r) {
    auto db = store().lock();
    auto stmt = db->prepare(
        "INSERT INTO items (id, kind, scope, project, content, tags, app, run, agent, importance, created_at, "
        "updated_at, last_used_at, uses, supersedes, superseded_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'run-1', 'agent-1', ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    stmt->bind(1, r.id).bind(2, r.kind).bind(3, r.scope).bind(4, r.project).bind(5, r.content).bind(6, r.tags);
    stmt->bind(7, r.app).bind(8, r.importance).bind(9, r.created_at).bind(10, r.updated_at);
    stmt->bind(11, r.last_used_at).bind(12, r.uses).bind(13, r.supersedes).bind(14, r.superseded_by);
    auto ran = stmt->run();
    ASSERT_TRUE(ran.ok()) << ran.error();
  }

  void exec(const std::string& script) {
    auto db = store().lock();
    auto ran = db->exec(script);
    ASSERT_TRUE(ran.ok()) << ran.error();
  }

  // One value of the first row of a query; nullopt for NULL or no row.
  std::optional<std::int64_t> number(const std::string& query) {
    return first(query, &memory::sql::Statement::optional_integer);
  }
  std::optional<std::string> text(const std::string& query) {
    return first(query, &memory::sql::Statement::optional_text);
  }

  HttpReply send(const std::string& method, const std::string& target, const std::string& secret,
                 const std::string& body = {}, bool as_json = true) {
    RequestSpec spec{method, target, secret, {}, body, {}};
    if (as_json) spec.headers.emplace_back("Content-Type", "application/json");
    return engine.call(spec);
  }
  HttpReply recall(const nlohmann::json& body) { return send("POST", "/engine/v1/memory/recall", quodex, body.dump()); }
  // Through the hub's save: the engine reads memory.json only at start.
  void turn_memory_off() {
    ASSERT_EQ(send("PUT", "/engine/v1/memory/settings", hub, R"({"enabled":false})").status, 200);
  }

  // The ids of a reply's "items", in order.
  static std::vector<std::string> ids(const HttpReply& r, const char* key = "items") {
    std::vector<std::string> out;
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (!v.is_object() || !v.contains(key)) return {"(no " + std::string(key) + ": " + r.body + ")"};
    for (const auto& item : v[key]) out.push_back(item["id"].get<std::string>());
    return out;
  }

  // The events published since the last call, as "kind data".
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      auto r = events.try_read();
      if (!r) break;
      if (auto* e = std::get_if<runtime::EngineEvent>(&*r)) out.push_back(e->kind + " " + e->data.dump());
    }
    return out;
  }

  void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  template <class T>
  std::optional<T> first(const std::string& query,
                         Result<std::optional<T>, std::string> (memory::sql::Statement::*read)(int) const) {
    auto db = store().lock();
    auto stmt = db->prepare(query);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto v = ((*stmt).*read)(0);
    return v ? *v : std::nullopt;
  }
};

}  // namespace tessivar::testing
