// The memory switch and remembering through the real service: memory.json
// read leniently and saved byte-exact by the hub alone, the refusals of a
// remember in their order, merging, superseding, the caller's app stamp,
// the project file, and memory.changed only for what was stored.
#include "support/test_engine.hpp"

#include "memory/memory.hpp"
#include "memory_api/memory_api.hpp"
#include "memory_api/state.hpp"
#include "runtime/events.hpp"
#include "support/event_log.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MemoryRoutesTest : public ::testing::Test {
 protected:
  TestEngine engine;
  std::string hub = engine.add_client("hub");
  std::string quodex = engine.add_client("quodex");
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);
  fs::path engine_dir = engine.home() / ".tessivar" / "engine";
  fs::path project = engine.home() / "Work" / "App";

  void SetUp() override { fs::create_directories(project); }

  void write_settings(const std::string& text) { std::ofstream(engine_dir / "memory.json", std::ios::binary) << text; }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  HttpReply send(const std::string& method, const std::string& target, const std::string& secret,
                 const std::string& body, bool as_json = true) {
    RequestSpec spec{method, target, secret, {}, body, {}};
    if (as_json) spec.headers.emplace_back("Content-Type", "application/json");
    return engine.call(spec);
  }
  HttpReply remember(const json& body, const std::string& secret = {}) {
    return send("POST", "/engine/v1/memory/remember", secret.empty() ? quodex : secret, body.dump());
  }
  json stored(const json& body) {
    auto r = remember(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  std::vector<std::string> published() { return drain_events(events); }

  std::int64_t count_items() {
    auto s = engine.state().memory->store();
    if (!s) return -1;
    auto db = (*s)->lock();
    auto stmt = db->prepare("SELECT count(*) FROM items");
    if (!stmt || !stmt->step()) return -1;
    return *stmt->integer(0);
  }
};

constexpr const char* kMemoryHubOnly = R"({"error":{"code":"hub_only","message":"Only Tessivar Hub can do this."}})";
constexpr const char* kMemoryOff =
    R"({"error":{"code":"memory_off","message":"Memory is turned off on this computer (Tessivar Hub > Memory)."}})";

// ---- the switch -----------------------------------------------------------------

TEST_F(MemoryRoutesTest, SwitchIsOnUnlessTheFileSaysPlainlyOff) {
  struct Case {
    std::optional<std::string> file;
    bool enabled;
  } cases[] = {
      {std::nullopt, true},
      {R"({"enabled": false, "note": 1})", false},
      {" \r\n\t{\"enabled\":false}\n ", false},
      {R"({"enabled": true})", true},
      {"", true},
      {"{}", true},
      {R"({"enabled": "false"})", true},
      {R"({"enabled": null})", true},
      {R"({"enabled": 0})", true},
      {R"({"enabled": false, "enabled": false})", true},
      {R"({"enabled": false} x)", true},
      {"\xEF\xBB\xBF{\"enabled\": false}", true},
      {"[false]", true},
      {"{\"enabled\": false", true},
  };
  for (const auto& c : cases) {
    // Written before the engine starts; read again by each request.
    TestEngine started(TestEngineOptions{.before_start = [&](const fs::path& home) {
      if (!c.file) return;
      fs::create_directories(home / ".tessivar" / "engine");
      std::ofstream(home / ".tessivar" / "engine" / "memory.json", std::ios::binary) << *c.file;
    }});
    std::string app = started.add_client("quodex");
    auto r = started.get("/engine/v1/memory/settings", app);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.enabled ? R"({"enabled":true})" : R"({"enabled":false})") << c.file.value_or("(none)");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The remember route obeys the same reading.
    RequestSpec spec{"POST",
                     "/engine/v1/memory/remember",
                     app,
                     {{"Content-Type", "application/json"}},
                     json{{"type", "rule"}, {"content", "a rule to keep"}}.dump(),
                     {}};
    EXPECT_EQ(started.call(spec).status, c.enabled ? 200 : 409) << c.file.value_or("(none)");
    if (c.file) {
      EXPECT_EQ(read(started.home() / ".tessivar" / "engine" / "memory.json"), *c.file)
          << "reading never removes or replaces the file";
    }
  }
}

// Nothing of the switch is kept: a hand edit of the file while the engine
// runs takes effect at the next request, either way, as a save does.
TEST_F(MemoryRoutesTest, SwitchIsReadAtEachRequest) {
  const json rule = {{"type", "rule"}, {"content", "a rule to keep"}};
  EXPECT_EQ(remember(rule).status, 200);
  write_settings(R"({"enabled": false})");
  EXPECT_EQ(engine.get("/engine/v1/memory/settings", quodex).body, R"({"enabled":false})");
  EXPECT_EQ(remember(rule).status, 409);
  write_settings(R"({"enabled": true})");
  EXPECT_EQ(remember(rule).status, 200);
  EXPECT_EQ(send("PUT", "/engine/v1/memory/settings", hub, R"({"enabled": false})").status, 200);
  EXPECT_EQ(remember(rule).status, 409);
  EXPECT_EQ(read(engine_dir / "memory.json"), "{\n  \"enabled\": false\n}");
  fs::remove(engine_dir / "memory.json");
  EXPECT_EQ(engine.get("/engine/v1/memory/settings", quodex).body, R"({"enabled":true})");
}

// A save that fails leaves the file as it was, and the switch with it.
TEST_F(MemoryRoutesTest, FailedSaveKeepsTheSwitch) {
  fs::create_directories(engine_dir / "memory.json");  // a folder where the file belongs
  auto r = send("PUT", "/engine/v1/memory/settings", hub, R"({"enabled": false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("save_failed"), std::string::npos) << r.body;
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(engine.get("/engine/v1/memory/settings", quodex).body, R"({"enabled":true})");
  EXPECT_EQ(remember({{"type", "rule"}, {"content", "a rule to keep"}}).status, 200);
}

TEST_F(MemoryRoutesTest, HubSavesTheThreeLineFileAndAnnouncesIt) {
  auto r = send("PUT", "/engine/v1/memory/settings", hub, R"({"enabled": false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"enabled":false})");
  EXPECT_EQ(read(engine_dir / "memory.json"), "{\n  \"enabled\": false\n}");
  EXPECT_EQ(published(), (std::vector<std::string>{R"(memory.settings {"enabled":false})"}));
  EXPECT_EQ(engine.get("/engine/v1/memory/settings", quodex).body, R"({"enabled":false})");

  r = send("PUT", "/engine/v1/memory/settings", hub, "{}");
  EXPECT_EQ(r.body, R"({"enabled":true})");
  EXPECT_EQ(read(engine_dir / "memory.json"), "{\n  \"enabled\": true\n}");
  // The same value again still writes and announces.
  send("PUT", "/engine/v1/memory/settings", hub, "{}");
  EXPECT_EQ(published(),
            (std::vector<std::string>{R"(memory.settings {"enabled":true})", R"(memory.settings {"enabled":true})"}));
}

TEST_F(MemoryRoutesTest, OtherAppsMayReadButNotSave) {
  write_settings(R"({"enabled": false})");
  auto r = send("PUT", "/engine/v1/memory/settings", quodex, R"({"enabled": true})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kMemoryHubOnly);
  EXPECT_EQ(read(engine_dir / "memory.json"), R"({"enabled": false})");
  // A body that does not read is refused by the reader first.
  r = send("PUT", "/engine/v1/memory/settings", quodex, R"({"enabled": "yes"})");
  EXPECT_EQ(r.status, 422);
  r = send("PUT", "/engine/v1/memory/settings", quodex, "{", true);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(published().empty());
}

// ---- remembering ----------------------------------------------------------------

TEST_F(MemoryRoutesTest, RefusalsComeInTheirOrder) {
  const std::string ascii_1000(1000, 'a');
  const std::string umlaut_1000 = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xC3\xBC";
    return s;
  }();
  // 24 characters of token become the 16 of the marker.
  const std::string token = "ghp_abcdefghijklmnopqrst";
  const std::string type_msg = "type is project, user, episode or skill.";
  const std::string project_msg = "project must be the absolute path of the project folder.";
  const std::string nothing_msg =
      "Nothing to remember: the text is empty or held only secrets, which are never stored.";
  const std::string long_msg =
      "Keep a memory item short (at most 1000 characters): one rule, decision or fact per item.";
  struct Case {
    const char* name;
    json body;
    int status;
    std::string message;  // empty for a success
  } cases[] = {
      {"no type", {{"content", "a fine rule"}}, 400, type_msg},
      {"unknown type before a bad project", {{"type", "memo"}, {"project", "notes"}}, 400, type_msg},
      {"relative project, even for a user item",
       {{"type", "user"}, {"project", "notes"}, {"content", "x"}},
       400,
       project_msg},
      {"project through ..",
       {{"type", "rule"}, {"project", "/home/../etc"}, {"content", "a fine rule"}},
       400,
       project_msg},
      {"no content", {{"type", "rule"}}, 400, nothing_msg},
      {"two letters", {{"type", "rule"}, {"content", " ok "}}, 400, nothing_msg},
      {"only a private key", {{"type", "rule"}, {"content", "-----BEGIN PRIVATE KEY-----\nMIIE\n"}}, 400, nothing_msg},
      {"1000 characters", {{"type", "rule"}, {"content", ascii_1000}}, 200, ""},
      {"1001 characters", {{"type", "rule"}, {"content", ascii_1000 + "b"}}, 400, long_msg},
      {"1000 characters outside ASCII", {{"type", "rule"}, {"content", umlaut_1000}}, 200, ""},
      {"a marker counts 16", {{"type", "rule"}, {"content", token + " " + std::string(983, 'c')}}, 200, ""},
      {"a marker counts 16, one over",
       {{"type", "rule"}, {"content", token + " " + std::string(984, 'c')}},
       400,
       long_msg},
      {"white space collapses first",
       {{"type", "rule"}, {"content", "  " + std::string(500, 'd') + "\n\n\t " + std::string(499, 'd') + " "}},
       200,
       ""},
      {"20000 letters are too long, not a secret",
       {{"type", "rule"}, {"content", std::string(20'000, 'a')}},
       400,
       long_msg},
      {"too long to scrub at all",
       {{"type", "rule"}, {"content", "-----BEGIN PRIVATE KEY-----" + std::string(70'000, 'K')}},
       400,
       long_msg},
      {"supersedes nothing",
       {{"type", "rule"}, {"content", "a new rule"}, {"supersedes", "000000000000"}},
       400,
       "supersedes: there is no item with this id in the same project."},
  };
  for (const auto& c : cases) {
    auto before = count_items();
    auto r = remember(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(count_items(), before + 1) << c.name;
      EXPECT_EQ(published(), (std::vector<std::string>{R"(memory.changed {"project":null})"})) << c.name;
      continue;
    }
    EXPECT_EQ(r.body, json({{"error", {{"code", "invalid_request"}, {"message", c.message}}}}).dump()) << c.name;
    EXPECT_EQ(count_items(), before) << c.name;
    EXPECT_TRUE(published().empty()) << c.name;
  }
}

TEST_F(MemoryRoutesTest, BodyReaderRefusesBadTypesFirst) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"type":"rule","content":"a rule","importance":256})", 422},
      {R"({"type":"rule","content":"a rule","importance":-1})", 422},
      {R"({"type":"rule","content":"a rule","importance":2.5})", 422},
      {R"({"type":"rule","content":"a rule","tags":"one"})", 422},
      {R"({"type":"rule","type":"rule"})", 422},
      {"not json", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send("POST", "/engine/v1/memory/remember", quodex, c.body).status, c.status) << c.body;
  EXPECT_EQ(send("POST", "/engine/v1/memory/remember", quodex, R"({"type":"rule"})", false).status, 415);
  EXPECT_EQ(count_items(), 0);
}

TEST_F(MemoryRoutesTest, StoredItemCarriesTheCallerAndTheNormalisedValues) {
  auto before = memory::now_ms();
  json item = stored({{"type", " Decision "},
                      {"content", "Use   tabs\n\tin Makefiles"},
                      {"tags", {" Build ", "build", "A+B", "", "x y"}},
                      {"app", "someone-else"},
                      {"run", "run-7"},
                      {"agent", "planner"}});
  EXPECT_EQ(item["type"], "project");
  EXPECT_EQ(item["scope"], "user");
  EXPECT_EQ(item["project"], nullptr);
  EXPECT_EQ(item["content"], "Use tabs in Makefiles");
  EXPECT_EQ(item["tags"], json({"build", "ab", "xy"}));
  EXPECT_EQ(item["app"], "quodex");
  EXPECT_EQ(item["run"], "run-7");
  EXPECT_EQ(item["agent"], "planner");
  EXPECT_EQ(item["importance"], 3);
  EXPECT_EQ(item["uses"], 0);
  EXPECT_EQ(item["lastUsedAt"], nullptr);
  EXPECT_EQ(item["supersedes"], nullptr);
  EXPECT_EQ(item["supersededBy"], nullptr);
  EXPECT_GE(item["createdAt"].get<std::int64_t>(), before);
  EXPECT_EQ(item["createdAt"], item["updatedAt"]);
  EXPECT_EQ(item["id"].get<std::string>().size(), 12u);

  // The reply keeps the item's declaration order.
  auto r = remember({{"type", "event"}, {"content", "shipped the beta"}, {"importance", nullptr}});
  EXPECT_TRUE(r.body.starts_with(R"({"id":")")) << r.body;
  EXPECT_NE(r.body.find(R"(","type":"episode","scope":"user","project":null,"content":"shipped the beta",)"),
            std::string::npos)
      << r.body;
}

// What comes beside the text passes a gate too: a tag that holds a secret
// is dropped, agent and run are scrubbed and cut to 200 characters.
TEST_F(MemoryRoutesTest, TagsAgentAndRunAreScrubbedAndCapped) {
  const std::string M = "[secret removed]";
  json item = stored({{"type", "rule"},
                      {"content", "a rule with company"},
                      {"tags", {"ghp_abcdefghijklmnopqrstuvwxyz01", "deploy", "AKIAIOSFODNN7EXAMPLE"}},
                      {"agent", "planner sk-ant-api03-abcdefghijklmnopqrstu"},
                      {"run", "run api_key=abcd1234efgh"}});
  EXPECT_EQ(item["tags"], json({"deploy"}));
  EXPECT_EQ(item["agent"], "planner " + M);
  EXPECT_EQ(item["run"], "run api_key=" + M);

  std::string long_agent(1024 * 1024, 'g');
  item = stored({{"type", "rule"}, {"content", "another rule"}, {"agent", long_agent}, {"run", std::string(201, 'r')}});
  EXPECT_LE(item["agent"].get<std::string>().size(), 200u) << "never the megabyte it was sent";
  EXPECT_EQ(item["run"], std::string(200, 'r'));
  item =
      stored({{"type", "rule"}, {"content", "a third rule"}, {"agent", std::string(150, 'a') + std::string(60, 'b')}});
  EXPECT_EQ(item["agent"], std::string(150, 'a') + std::string(50, 'b'));
}

TEST_F(MemoryRoutesTest, NulInTheTextIsRefused) {
  std::string body = R"({"type":"rule","content":"before\u0000after"})";
  auto r = send("POST", "/engine/v1/memory/remember", quodex, body);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.body,
            "Failed to deserialize the JSON body into the target type: content: a NUL character is not allowed");
  EXPECT_EQ(count_items(), 0);
  EXPECT_TRUE(published().empty());
}

TEST_F(MemoryRoutesTest, ImportanceIsClamped) {
  struct Case {
    json importance;
    int stored;
  } cases[] = {{nullptr, 3}, {0, 1}, {1, 1}, {5, 5}, {7, 5}, {255, 5}};
  int n = 0;
  for (const auto& c : cases) {
    json body = {{"type", "skill"}, {"content", "recipe number " + std::to_string(++n)}};
    if (!c.importance.is_null() || n == 1) body["importance"] = c.importance;
    EXPECT_EQ(stored(body)["importance"], c.stored) << c.importance;
  }
}

TEST_F(MemoryRoutesTest, KindsSettleScopeAndProject) {
  // A user item drops its project and writes no file.
  json user = stored({{"type", " preference "}, {"content", "answers in English"}, {"project", project.string()}});
  EXPECT_EQ(user["type"], "user");
  EXPECT_EQ(user["scope"], "user");
  EXPECT_EQ(user["project"], nullptr);
  EXPECT_FALSE(fs::exists(project / ".tessivar"));

  json skill = stored({{"type", "recipe"}, {"content", "release with make ship"}, {"project", project.string() + "/"}});
  EXPECT_EQ(skill["scope"], "project");
  EXPECT_EQ(skill["project"], project.string());
  EXPECT_EQ(read(project / ".tessivar" / "memory.md"),
            "# Project memory\n\nTessivar keeps this file in sync with what its agents remember about this project. "
            "You can edit, add or delete lines here: agents see the change the next time they look something up. "
            "One item per line; keep the `<!-- m:... -->` markers at the end of lines.\n\n## Rules and decisions\n\n"
            "_Nothing yet._\n\n## Recipes\n\n- release with make ship <!-- m:" +
                skill["id"].get<std::string>() + " -->\n\n## History\n\n_Nothing yet._\n");

  // A drive key is a project, but names no folder here: no file.
  json drive = stored({{"type", "skill"}, {"content", "build on the D drive"}, {"project", "D:\\Work\\App\\"}});
  EXPECT_EQ(drive["project"], "d:/work/app");
  EXPECT_EQ(drive["scope"], "project");

  json blank = stored({{"type", "skill"}, {"content", "no project at all"}, {"project", "   "}});
  EXPECT_EQ(blank["scope"], "user");
  EXPECT_EQ(blank["project"], nullptr);

  EXPECT_EQ(published(),
            (std::vector<std::string>{
                R"(memory.changed {"project":null})", "memory.changed {\"project\":\"" + project.string() + "\"}",
                R"(memory.changed {"project":"d:/work/app"})", R"(memory.changed {"project":null})"}));
}

TEST_F(MemoryRoutesTest, EqualTextMergesIntoTheCurrentItem) {
  json first = stored({{"type", "rule"}, {"content", "Use Tabs"}, {"project", project.string()}, {"importance", 2}});
  published();
  json again = stored({{"type", "decision"},
                       {"content", "use  tabs"},
                       {"project", project.string()},
                       {"importance", 4},
                       {"tags", {"ignored"}},
                       {"supersedes", "nonexistent0"}});
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["content"], "Use Tabs");
  EXPECT_EQ(again["importance"], 4);
  EXPECT_EQ(again["tags"], json::array());
  EXPECT_GE(again["updatedAt"].get<std::int64_t>(), first["updatedAt"].get<std::int64_t>());
  EXPECT_EQ(again["createdAt"], first["createdAt"]);
  EXPECT_EQ(published(), (std::vector<std::string>{"memory.changed {\"project\":\"" + project.string() + "\"}"}));
  // A lower importance keeps the higher one.
  EXPECT_EQ(
      stored(
          {{"type", "rule"}, {"content", "USE TABS"}, {"project", project.string()}, {"importance", 1}})["importance"],
      4);

  // Another kind, another project, the user's items, or letters beyond A-Z
  // make new items.
  const json others[] = {
      {{"type", "skill"}, {"content", "Use Tabs"}, {"project", project.string()}},
      {{"type", "rule"}, {"content", "Use Tabs"}, {"project", "/elsewhere"}},
      {{"type", "user"}, {"content", "Use Tabs"}},
      {{"type", "rule"}, {"content", "Über rule"}},
      {{"type", "rule"}, {"content", "über rule"}},
  };
  for (const auto& body : others) EXPECT_NE(stored(body)["id"], first["id"]) << body;
  EXPECT_EQ(count_items(), 6);
}

TEST_F(MemoryRoutesTest, SupersedesReplacesAnItemOfTheSameProject) {
  json old = stored({{"type", "rule"}, {"content", "Deploy on Fridays"}, {"project", project.string()}});
  json other = stored({{"type", "rule"}, {"content", "Elsewhere rule"}, {"project", "/other"}});
  auto refused = remember({{"type", "rule"},
                           {"content", "Never deploy on Fridays"},
                           {"project", project.string()},
                           {"supersedes", other["id"]}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("supersedes: there is no item"), std::string::npos);

  json newer = stored({{"type", "rule"},
                       {"content", "Never deploy on Fridays"},
                       {"project", project.string()},
                       {"supersedes", old["id"]}});
  EXPECT_EQ(newer["supersedes"], old["id"]);
  auto s = engine.state().memory->store();
  ASSERT_TRUE(s);
  auto replaced = memory::get_item(**s, old["id"].get<std::string>());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->superseded_by, newer["id"].get<std::string>());
  // The old text is no longer current: remembering it again is a new item.
  json back = stored({{"type", "rule"}, {"content", "Deploy on Fridays"}, {"project", project.string()}});
  EXPECT_NE(back["id"], old["id"]);
  // The file shows only current items.
  std::string file = read(project / ".tessivar" / "memory.md");
  EXPECT_EQ(file.find(old["id"].get<std::string>()), std::string::npos);
  EXPECT_NE(file.find(newer["id"].get<std::string>()), std::string::npos);
}

TEST_F(MemoryRoutesTest, SwitchedOffRefusesAfterTheBody) {
  ASSERT_EQ(send("PUT", "/engine/v1/memory/settings", hub, R"({"enabled": false})").status, 200);
  published();
  auto r = remember({{"type", "rule"}, {"content", "a valid rule"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, kMemoryOff);
  EXPECT_EQ(send("POST", "/engine/v1/memory/remember", quodex, "{oops").status, 400);
  // Still off for the hub, and a refusal stores and announces nothing.
  EXPECT_EQ(remember({{"type", "rule"}, {"content", "a valid rule"}}, hub).status, 409);
  EXPECT_EQ(count_items(), 0);
  EXPECT_TRUE(published().empty());
}

TEST_F(MemoryRoutesTest, FileThatCannotBeWrittenFailsAfterStoring) {
  fs::path elsewhere = engine.home() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, project / ".tessivar");
  auto r = remember({{"type", "rule"}, {"content", "kept in the database"}, {"project", project.string()}});
  EXPECT_EQ(r.status, 500);
  auto body = json::parse(r.body);
  EXPECT_EQ(body["error"]["code"], "file");
  EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(
      "Could not write " + (project / ".tessivar" / "memory.md").string() + ": "));
  EXPECT_EQ(count_items(), 1);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(published().empty());
}

TEST(MemoryBlockingTask, FailureOfTheTaskIsStorageWithOneSentence) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  api::AppStateInit init;
  init.blocking = &pool;
  api::AppState state(std::move(init));
  auto fine = run_coro(io, memory_api::run_blocking(state, []() -> memory::MemoryResult<int> { return 7; }));
  ASSERT_TRUE(fine && *fine);
  EXPECT_EQ(**fine, 7);
  auto thrown = run_coro(io, memory_api::run_blocking(state, []() -> memory::MemoryResult<int> {
                           throw std::runtime_error("disk on fire: /home/me/secret-path");
                         }));
  ASSERT_TRUE(thrown);
  ASSERT_FALSE(*thrown);
  EXPECT_EQ(thrown->error(), (memory::MemoryError{FailureKind::io, "storage", "The memory task failed."}));
  EXPECT_EQ(api::error_reply(thrown->error()).status, 500);
  EXPECT_EQ(api::error_reply({FailureKind::not_found, "not_found", "x"}).status, 404);
  EXPECT_EQ(api::error_reply({FailureKind::invalid, "invalid_request", "x"}).status, 400);
  EXPECT_EQ(api::error_reply({FailureKind::io, "file", "x"}).status, 500);
  pool.join();
}

}  // namespace
}  // namespace tessivar::testing
