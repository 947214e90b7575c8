// The configured servers' routes: the list with every state case and its
// exact bytes, the save as one table of cases, the enable switch, the import
// of pasted configurations, and concurrent changes that lose nothing.
#include "mcp_api/mcp_api.hpp"

#include "json/record.hpp"
#include "mcp/registry.hpp"
#include "mcp/server.hpp"
#include "mcp_engine.hpp"
#include "records/mcp.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServers = "/engine/v1/mcp/servers";
// Above the kernel's largest pid: the engine's stop may kill what its records
// name, and these records name no process.
constexpr std::uint32_t kNoSuchPid = 99999999;

// The file the writer makes of a registry given as compact JSON.
std::string written_form(const std::string& registry) {
  // Expected texts pass through the same record type and pretty writer, so a test compares content
  // and layout without spelling out indentation or key order. An unreadable argument throws from
  // value().
  return json::write_pretty(json::read<records::McpFile>(registry).value());
}

std::string failed(const std::string& message) {
  return json::write_compact(nlohmann::json{{"error", {{"code", "mcp_failed"}, {"message", message}}}});
}

// Tells whether a file was written between two moments: a replacement by rename gives a new inode,
// a rewrite in place a new modification time, and either makes two values differ.
struct FileId {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const std::filesystem::path& p) {
  // Zeroed first, so a failed stat gives inode 0 and time 0 instead of stray values.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Whole nanoseconds in one number: 5 s and 7 ns become 5000000007. The long long factor keeps
  // the product in 64 bits.
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

class McpServersRoutes : public McpEngineTest {
 protected:
  // Peeks by default, so that looking at the list starts nothing; a test passes an empty query
  // when it wants the request to count as the first use.
  HttpReply list(const std::string& query = "?peek=1") { return get(std::string(kServers) + query); }
  HttpReply save(const std::string& body) { return post(kServers, body); }
  HttpReply enable(const std::string& name, const std::string& body) {
    return post(std::string(kServers) + "/" + name + "/enabled", body);
  }
  // The pasted text travels as a string inside a well-formed body, so even broken JSON gets as far
  // as the import's own parser.
  HttpReply paste(const std::string& pasted) {
    return post("/engine/v1/mcp/import", json::write_compact(nlohmann::json{{"json", pasted}}));
  }
  // A record held under `name` as a server's tasks would have left it.
  void hold(const std::string& name, records::McpServerConfig config, mcp::McpServer::State state) {
    // The state is filled in before the record enters the table, so a request that finds the
    // record sees it complete.
    auto record = std::make_shared<mcp::McpServer>(std::move(config));
    record->state.with([&](mcp::McpServer::State& s) { s = std::move(state); });
    // The table is changed on the engine's executor and under its lock, as the engine's own tasks
    // might be using it. The values go in as parameters, not captures: a coroutine keeps its
    // parameters in its frame, while captures would die with the temporary lambda.
    run_on(engine.executor(),
           [](mcp::McpManager& m, std::string n, std::shared_ptr<mcp::McpServer> r) -> boost::asio::awaitable<int> {
             auto table = co_await m.lock_table();
             table->insert_or_assign(n, r);
             co_return 0;
           }(manager(), name, record));
  }
  template <class T>
  static T run_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
    // Blocks the test's thread until the task is done and rethrows what it threw. It must be
    // called from outside the executor's threads, which could otherwise end up waiting for
    // themselves.
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
  }
};

TEST_F(McpServersRoutes, AMissingFileListsNothing) {
  auto reply = list("");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"path":")" + registry_path().string() + R"(","error":null,"servers":[]})");
  // The first use counts as done even when there was no file and so nothing to start.
  EXPECT_TRUE(manager().started.load());
}

TEST(McpServersPeek, OnlyOneAndTrueSkipTheFirstUse) {
  const struct {
    const char* query;
    bool starts;
  } cases[] = {{"?peek=1", false}, {"?peek=true", false}, {"?peek=yes", true}, {"?peek=TRUE", true}, {"?peek=0", true},
               {"", true},         {"?other=1", true}};
  for (const auto& c : cases) {
    // A new engine for each case, because the flag under test must begin unset and an earlier case
    // may have set it.
    TestEngine engine;
    std::string hub = engine.add_client("hub");
    std::filesystem::create_directories(engine.home() / ".tessivar");
    std::ofstream(engine.home() / ".tessivar/mcp.json") << R"({"mcpServers":{"a":)" + fake_mcp_entry() + "}}";
    auto reply = engine.get(std::string(kServers) + c.query, hub);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(engine.state().mcp->started.load(), c.starts) << c.query;
    // Checks the effect as well as the flag: with the one entry in the file, a first use leaves
    // one child process and a peek leaves none.
    EXPECT_EQ(engine.state().mcp->live_children().size(), c.starts ? 1u : 0u) << c.query;
  }
  TestEngine engine;
  std::string hub = engine.add_client("hub");
  // A repeated parameter is refused outright, even when both values agree.
  EXPECT_EQ(engine.get(std::string(kServers) + "?peek=1&peek=1", hub).status, 400);
}

TEST_F(McpServersRoutes, TheListsBytesForEveryKindOfEntry) {
  // The entries are out of order on purpose: the reply lists them by name, as held, idle, off,
  // remote. The null cwd and the false disabled of "idle" must vanish from its config, while its
  // missing args and env come back as empty ones.
  write_registry(R"({"mcpServers":{)"
                 R"("held":{"command":"h","args":["-v"],"env":{"K":"v"},"cwd":"/w","projectFolder":"/p"},)"
                 R"("off":{"command":"o","disabled":true},)"
                 R"("remote":{"url":"https://x.test/mcp"},)"
                 R"("idle":{"command":"i","cwd":null,"disabled":false}}})");
  // The three tools cover the optional fields: without a value the key is left out, as for
  // "plain", but a schema that is present and null, as for "nulled", is written as null.
  hold("held",
       json::read<records::McpServerConfig>(
           R"({"command":"h","args":["-v"],"env":{"K":"v"},"cwd":"/w","projectFolder":"/p"})")
           .value(),
       {.status = mcp::McpServerState::Running,
        .pid = kNoSuchPid,
        .started_at = 1700000000123,
        .server_name = "srv",
        .server_version = "1.2",
        .tools = {{"plain", std::nullopt, std::nullopt},
                  {"full", "Does it all", nlohmann::json{{"type", "object"}}},
                  {"nulled", std::nullopt, nlohmann::json(nullptr)}}});
  // A record of a disabled entry that still runs is not consulted.
  hold("off", {.command = "o"}, {.status = mcp::McpServerState::Running, .pid = kNoSuchPid - 1});

  EXPECT_EQ(
      list().body,
      R"({"path":")" + registry_path().string() +
          R"(","error":null,"servers":[)"
          R"({"name":"held","config":{"command":"h","args":["-v"],"env":{"K":"v"},"cwd":"/w","projectFolder":"/p"},)"
          R"("status":"running","error":null,"pid":99999999,"startedAt":1700000000123,"serverName":"srv",)"
          R"("serverVersion":"1.2","tools":[{"name":"plain"},{"name":"full","description":"Does it all",)"
          R"("inputSchema":{"type":"object"}},{"name":"nulled","inputSchema":null}]},)"
          R"({"name":"idle","config":{"command":"i","args":[],"env":{}},"status":"stopped","error":null,)"
          R"("pid":null,"startedAt":null,"serverName":null,"serverVersion":null,"tools":[]},)"
          R"({"name":"off","config":{"command":"o","args":[],"env":{},"disabled":true},"status":"disabled",)"
          R"("error":null,"pid":null,"startedAt":null,"serverName":null,"serverVersion":null,"tools":[]},)"
          R"({"name":"remote","config":{"command":"","args":[],"env":{},"url":"https://x.test/mcp"},)"
          R"("status":"stopped","error":null,"pid":null,"startedAt":null,"serverName":null,"serverVersion":null,)"
          R"("tools":[]}]})");
  // The peeks above read the file and the held records without counting as the first use, which is
  // also why "remote" shows as stopped and not as an error.
  EXPECT_FALSE(manager().started.load());
}

nlohmann::json server_named(const HttpReply& reply, const std::string& name) {
  const nlohmann::json list = json::parse(reply.body).value();
  for (const auto& s : list.at("servers"))
    if (s.at("name") == name) return s;
  // The failure names the missing server and shows the body; the empty object returned then makes
  // the caller's at() throw, so the test ends there.
  ADD_FAILURE() << "no " << name << " in " << reply.body;
  return nlohmann::json::object();
}

TEST_F(McpServersRoutes, StateCasesAfterTheFirstUse) {
  write_registry(R"({"mcpServers":{"run":)" + fake_mcp_entry() + R"(,"remote":{"url":"https://x.test"}}})");
  EXPECT_EQ(server_named(list(), "remote").at("status"), "stopped");  // not tried yet
  auto first = list("");
  // The reply already has the pid of a process that has not yet become running, so this request
  // launches the server but does not wait until it is ready.
  EXPECT_EQ(server_named(first, "run").at("status"), "starting");
  EXPECT_TRUE(server_named(first, "run").at("pid").is_number_unsigned());
  EXPECT_EQ(server_named(first, "remote").at("status"), "error");
  EXPECT_EQ(server_named(first, "remote").at("error"),
            "Remote (URL) MCP servers are not supported yet. Only local command servers can run.");

  // Edited by hand, not applied: the disabled entry shows so while its
  // process runs, and the new one is stopped until a synchronisation.
  write_registry(R"({"mcpServers":{"run":)" + fake_mcp_entry({{"disabled", true}}) + R"(,"late":)" + fake_mcp_entry() +
                 "}}");
  // The first use is behind it, so this list only reads: "late" gets no process, and the count
  // below is still the one child of "run".
  auto edited = list("");
  EXPECT_EQ(server_named(edited, "run").at("status"), "disabled");
  EXPECT_TRUE(server_named(edited, "run").at("pid").is_null());
  EXPECT_EQ(server_named(edited, "late").at("status"), "stopped");
  EXPECT_EQ(edited.body.find("\"remote\""), std::string::npos);
  EXPECT_EQ(manager().live_children().size(), 1u);

  // A broken file: its text, and what the manager holds with the entries
  // they started from.
  write_registry("{\"mcpServers\":");
  auto broken = json::parse(list("").body).value();
  EXPECT_TRUE(broken.at("error").get<std::string>().starts_with("mcp.json could not be read: "));
  EXPECT_TRUE(broken.at("error").get<std::string>().ends_with(". Fix the file or delete it."));
  // These are "run" and "remote", the entries of the first synchronisation. "late" was only seen
  // in the file and has no record, so it drops out once the file cannot be read.
  ASSERT_EQ(broken.at("servers").size(), 2u);
  nlohmann::json run;
  for (const auto& s : broken.at("servers"))
    if (s.at("name") == "run") run = s;
  // The config is the one the process was started with, so the disabled flag from the later edit
  // is absent. Keys are alphabetical here because the reply went through a generic JSON value,
  // unlike the route's own bytes.
  EXPECT_EQ(json::write_compact(run.at("config")),
            R"({"args":[],"command":")" + doubles::fake_mcp_program().string() + R"(","env":{}})");
  EXPECT_EQ(run.at("status"), "starting");
}

TEST_F(McpServersRoutes, OnlyTheHubSeesEnvValues) {
  write_registry(R"({"mcpServers":{"keyed":{"command":"k","env":{"API_KEY":"sk-live-4f9Qw2LmZx81","MODE":"fast"}}}})");
  // A held record's entry shows when the file does not read: the same rule.
  hold("held", {.command = "h", .env = {{"TOKEN", "t0ps3cret"}}},
       {.status = mcp::McpServerState::Running, .pid = kNoSuchPid});
  const std::string other = engine.add_client("shellet");
  // Reduces a reply to one server's env as compact text, so that keys and values are compared
  // together.
  auto env_of = [](const HttpReply& reply, const std::string& name) {
    return json::write_compact(server_named(reply, name).at("config").at("env"));
  };
  const std::string peek = std::string(kServers) + "?peek=1";

  EXPECT_EQ(env_of(list(), "keyed"), R"({"API_KEY":"sk-live-4f9Qw2LmZx81","MODE":"fast"})");
  auto seen = engine.get(peek, other);
  EXPECT_EQ(seen.status, 200);
  // One fixed mask of three bullets for every value, so the reply shows the names of the variables
  // but not even the length of what they hold.
  const std::string dots = "\"\u2022\u2022\u2022\"";
  EXPECT_EQ(env_of(seen, "keyed"), R"({"API_KEY":)" + dots + R"(,"MODE":)" + dots + "}");
  // Searches the whole body, since a value could also slip out in some field other than env.
  EXPECT_EQ(seen.body.find("sk-live"), std::string::npos);

  // With the file unreadable the list is built from the held records instead, a separate path on
  // which the masking has to hold as well.
  write_registry("{\"mcpServers\":");
  EXPECT_EQ(env_of(list(), "held"), R"({"TOKEN":"t0ps3cret"})");
  auto broken = engine.get(peek, other);
  EXPECT_EQ(env_of(broken, "held"), R"({"TOKEN":)" + dots + "}");
  EXPECT_EQ(broken.body.find("t0ps3cret"), std::string::npos);
}

TEST_F(McpServersRoutes, SaveCases) {
  // The unknown key "top" is there to show that a save carries over what it does not understand.
  const std::string before = R"({"mcpServers":{"alpha":{"command":"a"},"beta":{"command":"b"}},"top":1})";
  const std::string a64(64, 'a');
  // Three cases turn on trimming. The name is trimmed but originalName is not, so " alpha" matches
  // no entry and "alpha" counts as taken. The command is trimmed but its args are not. Blank env
  // keys are dropped, while " KEY " stays beside "KEY" with its spaces. The array form gives
  // originalName, name and config by position.
  const struct {
    const char* name;
    std::string body;
    std::string reply;  // a message for 400, else {"ok":true}
    std::string after;  // the registry afterwards as compact JSON; empty: unchanged
    std::vector<std::string> logs_of;  // names whose logs hold the lines "<name> line"
  } cases[] = {
      {"edit in place",
       R"({"originalName":"alpha","name":"alpha","config":{"command":"x"}})",
       "",
       R"({"mcpServers":{"alpha":{"command":"x"},"beta":{"command":"b"}},"top":1})",
       {"alpha", "beta"}},
      {"a taken name without originalName",
       R"({"name":"alpha","config":{}})",
       "A server named 'alpha' already exists.",
       "",
       {"alpha", "beta"}},
      {"a rename onto a taken name",
       R"({"originalName":"alpha","name":"beta","config":{}})",
       "A server named 'beta' already exists.",
       "",
       {"alpha", "beta"}},
      {"a rename from a name the file lacks",
       R"({"originalName":"ghost","name":"gamma","config":{"command":"g"}})",
       "",
       R"({"mcpServers":{"alpha":{"command":"a"},"beta":{"command":"b"},"gamma":{"command":"g"}},"top":1})",
       {"alpha", "beta"}},
      {"a rename moves the log",
       R"({"originalName":"alpha","name":"gamma","config":{"command":"g"}})",
       "",
       R"({"mcpServers":{"beta":{"command":"b"},"gamma":{"command":"g"}},"top":1})",
       {"beta"}},
      {"originalName with a leading space",
       R"({"originalName":" alpha","name":"alpha","config":{}})",
       "A server named 'alpha' already exists.",
       "",
       {"alpha", "beta"}},
      {"the name is trimmed",
       R"({"originalName":"alpha","name":"  alpha  ","config":{"command":"t"}})",
       "",
       R"({"mcpServers":{"alpha":{"command":"t"},"beta":{"command":"b"}},"top":1})",
       {"alpha", "beta"}},
      {"a blank name", R"({"name":"   ","config":{}})", "Name must be 1 to 64 characters.", "", {"alpha", "beta"}},
      {"64 letters",
       R"({"name":")" + a64 + R"(","config":{}})",
       "",
       R"({"mcpServers":{")" + a64 + R"(":{},"alpha":{"command":"a"},"beta":{"command":"b"}},"top":1})",
       {"alpha", "beta"}},
      {"65 letters",
       R"({"name":")" + a64 + R"(a","config":{}})",
       "Name must be 1 to 64 characters.",
       "",
       {"alpha", "beta"}},
      {"an accented name",
       R"({"name":"caf\u00e9","config":{}})",
       "Name can use only letters, digits, '-', '_' and '.'.",
       "",
       {"alpha", "beta"}},
      {"command and env normalised, unknown keys kept",
       R"({"name":"n","other":1,"config":{"command":"  node  ","env":{"":"1","   ":"2","KEY":"3"," KEY ":"4"},)"
       R"("note":"kept","args":[" a "]}})",
       "",
       R"({"mcpServers":{"alpha":{"command":"a"},"beta":{"command":"b"},)"
       R"("n":{"command":"node","args":[" a "],"env":{" KEY ":"4","KEY":"3"},"note":"kept"}},"top":1})",
       {"alpha", "beta"}},
      {"the array form",
       R"([null,"arr",{"command":"c"}])",
       "",
       R"({"mcpServers":{"alpha":{"command":"a"},"arr":{"command":"c"},"beta":{"command":"b"}},"top":1})",
       {"alpha", "beta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(before);
    // One known line in each log makes a move or a loss visible after the save; clearing first
    // removes what the previous case left.
    for (const char* n : {"alpha", "beta"}) {
      manager().clear_log(n);
      manager().append_log(n, "system", std::string(n) + " line");
    }
    // The rename case moves a log to this name, which would otherwise show up in the cases after
    // it.
    manager().clear_log("gamma");
    auto reply = save(c.body);
    if (c.reply.empty()) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, R"({"ok":true})");
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, failed(c.reply));
    }
    // A refused save must leave the very bytes of the compact text, so even a harmless rewrite in
    // the pretty form would fail here.
    EXPECT_EQ(registry_text(), c.after.empty() ? before : written_form(c.after));
    for (const char* n : {"alpha", "beta", "gamma"}) {
      bool expect_own = std::find(c.logs_of.begin(), c.logs_of.end(), n) != c.logs_of.end();
      auto lines = log_texts(n);
      // The moved log keeps its old text, so under "gamma" the line still reads "alpha line". The
      // count below cannot express that, hence the separate check.
      if (std::string(n) == "gamma" && std::string(c.name) == "a rename moves the log") {
        EXPECT_EQ(lines, std::vector<std::string>{"alpha line"});
        continue;
      }
      EXPECT_EQ(lines.size(), expect_own ? 1u : 0u) << n;
    }
  }
}

TEST_F(McpServersRoutes, RefusedSaveBodiesAndABrokenFile) {
  const std::string before = R"({"mcpServers":{"alpha":{"command":"a"}}})";
  write_registry(before);
  // Each body fails while it is read into its type, which gives 422; the rules on names and on the
  // file, tested elsewhere, give 400.
  for (const char* body : {R"({"name":"x","config":[]})", R"({"name":"x","config":{"args":[1]}})",
                           R"({"name":"x","config":{"env":{"A":null}}})",
                           R"({"name":"x","config":{"disabled":"true"}})", R"({"name":"x"})", R"([null,"x"])"}) {
    EXPECT_EQ(save(body).status, 422) << body;
  }
  EXPECT_EQ(registry_text(), before);

  write_registry("{broken");
  // The name is judged before the file is read: with both at fault, the message is about the name.
  EXPECT_EQ(save(R"({"name":"bad name","config":{}})").body,
            failed("Name can use only letters, digits, '-', '_' and '.'."));
  auto unreadable = save(R"({"name":"good","config":{}})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_NE(unreadable.body.find("mcp.json could not be read: "), std::string::npos);
  // A save that cannot read the file must not replace it, or the entries still to be rescued by
  // hand would be lost.
  EXPECT_EQ(registry_text(), "{broken");
}

TEST_F(McpServersRoutes, ASaveBeforeTheFirstUseOnlyWritesAndAnnounces) {
  EXPECT_EQ(save(R"({"name":"fs","config":)" + fake_mcp_entry() + "}").body, R"({"ok":true})");
  auto seen = mcp_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "mcp.changed");
  EXPECT_TRUE(manager().live_children().empty());
  EXPECT_FALSE(manager().started.load());
  struct stat st {};
  ASSERT_EQ(::stat(registry_path().c_str(), &st), 0);
  // The mask keeps the permission bits. Only the owner may read or write the file, whose env
  // values can be secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(McpServersRoutes, AnEditInPlaceRestartsARunningServer) {
  write_registry(R"({"mcpServers":{"fs":)" + fake_mcp_entry() + "}}");
  ASSERT_EQ(post("/engine/v1/mcp/reload").status, 200);
  // Kept to tell the old process from its successor, as both run under the same name.
  const auto first = manager().live_children();
  ASSERT_EQ(first.size(), 1u);
  // The entry is identical to the stored one, so it is the save that causes the restart, not a
  // difference in the config.
  EXPECT_EQ(save(R"({"originalName":"fs","name":"fs","config":)" + fake_mcp_entry() + "}").body, R"({"ok":true})");
  ASSERT_TRUE(eventually([&] {
    auto now = manager().live_children();
    // Between the old process and the new there may be another number of children, so the wait
    // needs one child and a changed list together.
    return now.size() == 1 && now != first;
  }));
  auto log = log_texts("fs");
  EXPECT_TRUE(std::find(log.begin(), log.end(), "Stopping\u2026") != log.end());
}

TEST_F(McpServersRoutes, TheEnableSwitch) {
  write_registry(R"({"mcpServers":{"fs":)" + fake_mcp_entry() + R"(,"other":{"command":"o"}}})");
  // Before the first use: written and announced, nothing started.
  EXPECT_EQ(enable("fs", R"({"enabled":false})").body, R"({"ok":true})");
  EXPECT_EQ(registry_text(), written_form(R"({"mcpServers":{"fs":)" + fake_mcp_entry({{"disabled", true}}) +
                                          R"(,"other":{"command":"o"}}})"));
  EXPECT_EQ(mcp_events().size(), 1u);
  EXPECT_TRUE(manager().live_children().empty());

  ASSERT_EQ(post("/engine/v1/mcp/reload").status, 200);
  // The synchronisation has run, but "fs" is disabled and "other" leaves no process, so the next
  // switch has a clean start to be measured from.
  EXPECT_TRUE(manager().live_children().empty());
  // The array form of the body, with the switch as its only element. Enabling drops the disabled
  // key from the file instead of writing it as false.
  EXPECT_EQ(enable("fs", R"([true])").body, R"({"ok":true})");
  EXPECT_EQ(registry_text(),
            written_form(R"({"mcpServers":{"fs":)" + fake_mcp_entry() + R"(,"other":{"command":"o"}}})"));
  EXPECT_EQ(manager().live_children().size(), 1u);
  EXPECT_EQ(enable("fs", R"({"enabled":false})").body, R"({"ok":true})");
  // Stopping may take longer than the reply, so this waits, whereas the start above is expected at
  // once.
  EXPECT_TRUE(eventually([&] { return manager().live_children().empty(); }));

  // An unchanged switch still rewrites the file; a name in another case or
  // a number as the switch leaves it alone.
  FileId id = file_id(registry_path());
  EXPECT_EQ(enable("other", R"({"enabled":true})").body, R"({"ok":true})");
  EXPECT_NE(file_id(registry_path()), id);
  // Taken again, because the write just checked has changed it and the refusals below are measured
  // against the new file.
  id = file_id(registry_path());
  EXPECT_EQ(enable("FS", R"({"enabled":true})").body, failed("Server not found."));
  EXPECT_EQ(enable("fs", R"({"enabled":1})").status, 422);
  EXPECT_EQ(file_id(registry_path()), id);
}

TEST_F(McpServersRoutes, ImportShapesAndRefusals) {
  const std::string single = "This looks like a single server. Wrap it with a name: { \"my-server\": { \u2026 } }";
  const std::string objects = "Expected an object of servers.";
  // The "mcpServers" key wins over "servers", and only one level is unwrapped, so "wrap" itself
  // becomes a server. Added names come in byte order, "A" before "a". Names the rules refuse are
  // skipped, not trimmed: "z " stays out. One entry of the wrong type refuses the whole paste,
  // even with "good" beside it, and is found before its name is judged, as "bad name" shows.
  // Columns count from 1, so the x in "{} x" is column 4.
  const struct {
    const char* pasted;
    std::string reply;  // the message of a refusal, else the reply body
  } cases[] = {
      {R"({"mcpServers":{"a":{"command":"x"}}})", R"({"added":["a"],"skipped":[]})"},
      {R"(  {"a":{"command":"x"}}  )", R"({"added":["a"],"skipped":[]})"},
      {R"({"servers":{"a":{"command":"x"}}})", R"({"added":["a"],"skipped":[]})"},
      {R"({"mcpServers":{"a":{"command":"x"}},"servers":{"b":{}}})", R"({"added":["a"],"skipped":[]})"},
      {R"({"wrap":{"servers":{"a":{}}}})", R"({"added":["wrap"],"skipped":[]})"},
      {R"({"a":{"command":"x"},"a":{"command":"y"}})", R"({"added":["a"],"skipped":[]})"},
      {R"({"command":"x","args":[]})", single},
      {R"({"mcpServers":{"command":"x"}})", single},
      {"[1]", objects},
      {R"("text")", objects},
      {"3", objects},
      {R"({"mcpServers":[]})", objects},
      {"", "Not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"   ", "Not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"{} x", "Not valid JSON: trailing characters at line 1 column 4"},
      {R"({"b":{},"A":{},"a":{},"x y":{},"z ":{}})", R"({"added":["A","a","b"],"skipped":["x y","z "]})"},
      {R"({"good":{},"bad":{"args":[1]}})", "'bad': invalid type: integer `1`, expected a string"},
      {R"({"bad name":"text"})", "'bad name': invalid type: string \"text\", expected struct McpServerConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pasted);
    write_registry("{}");
    auto reply = paste(c.pasted);
    // Tells the two kinds of case apart: a successful reply is a JSON object, and no refusal
    // message in the table begins with a brace.
    if (c.reply.starts_with("{")) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, c.reply);
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, failed(c.reply));
      EXPECT_EQ(registry_text(), "{}");
    }
  }
  write_registry("{}");
  // The import does no normalising: the blank argument and the blank env key stay, though a save
  // would drop the latter.
  paste(R"({"a":{"command":"x","args":["  "],"env":{" ":"v"},"url":"u"}})");
  EXPECT_EQ(registry_text(),  // stored as pasted
            written_form(R"({"mcpServers":{"a":{"command":"x","args":["  "],"env":{" ":"v"},"url":"u"}}})"));
}

TEST_F(McpServersRoutes, ImportKeepsWhatIsStoredAndWritesOnlyWhenItAdds) {
  const std::string stored = R"({"mcpServers":{"a":{"command":"stored"}}})";
  // Stored in the writer's own form, so a needless rewrite would give the same text; only the
  // file's identity can reveal it.
  write_registry(written_form(stored));
  FileId id = file_id(registry_path());
  EXPECT_EQ(paste("{}").body, R"({"added":[],"skipped":[]})");
  EXPECT_EQ(paste(R"({"a":{"command":"pasted"}})").body, R"({"added":[],"skipped":["a"]})");
  // Neither an empty paste nor one whose names are all taken touches the file, and the next line
  // shows that they announce nothing either.
  EXPECT_EQ(file_id(registry_path()), id);
  EXPECT_TRUE(mcp_events().empty());

  EXPECT_EQ(paste(R"({"a":{"command":"pasted"},"b":)" + fake_mcp_entry() + "}").body,
            R"({"added":["b"],"skipped":["a"]})");
  // The pasted command for "a" is discarded, and the stored one survives the write that adds "b".
  EXPECT_EQ(registry_text(), written_form(R"({"mcpServers":{"a":{"command":"stored"},"b":)" + fake_mcp_entry() + "}}"));
  EXPECT_EQ(mcp_events().size(), 1u);  // "mcp.changed", and nothing starts before the first use
  EXPECT_TRUE(manager().live_children().empty());
  EXPECT_EQ(post("/engine/v1/mcp/import", R"({"json":1})").status, 422);
}

TEST_F(McpServersRoutes, ConcurrentChangesLoseNothing) {
  write_registry(R"({"mcpServers":{"s0":{"command":"x"},"s1":{"command":"x"}}})");
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 12; ++i) {
    // Changes of two kinds race for one file: 3, 7 and 11 switch off s0, s1 and s0 again, and the
    // other nine add a server. Each thread returns its status, so the checks stay on the test's
    // thread.
    calls.push_back(std::async(std::launch::async, [this, i] {
      if (i % 4 == 3) return enable("s" + std::to_string((i / 4) % 2), R"({"enabled":false})").status;
      return save(R"({"name":"new)" + std::to_string(i) + R"(","config":{"command":"c"}})").status;
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);
  // Read once the calls are over. If two changes had started from the same old file, the later
  // write would have dropped the earlier one, and a new name or a disabled flag would be missing
  // here.
  auto file = mcp::load_mcp_file(registry_path()).value();
  for (int i = 0; i < 12; ++i) {
    if (i % 4 != 3) EXPECT_TRUE(file.mcp_servers.contains("new" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(file.mcp_servers.at("s1").disabled);
  EXPECT_TRUE(file.mcp_servers.at("s0").disabled);
}

}  // namespace
}  // namespace tessivar::testing
