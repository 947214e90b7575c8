// The import of an app's older teams store through the real service: one
// row per older store and shared store before it, each with the reply,
// what the shared store holds after, and how often teams.json was written;
// a first save that fails, a client that hangs up, and the mark surviving a
// restart.
#include "teams_engine.hpp"

#include "json/instances.hpp"
#include "runtime/events.hpp"
#include "support/event_log.hpp"
#include "support/http_client.hpp"
#include "support/rename_counter.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using records::Blueprint;
using records::Member;
using records::Team;
using teams::Stored;

// Two agents made here differ in id and name alone, so a test can build the same record again and
// compare it whole with what the import stored.
Blueprint older_agent_of(std::string id, std::string name = "Older") {
  return Blueprint{std::move(id), std::move(name), "Help.", {"read_file"}, "#abcdef", "Star", "Helper", std::nullopt};
}

// Starts from an explicit array because a default JSON value is null: an empty list of members
// must give [] in the body.
nlohmann::json import_members_value(const std::vector<Member>& members) {
  nlohmann::json out = nlohmann::json::array();
  for (const Member& m : members) out.push_back(json::to_value(m));
  return out;
}
nlohmann::json import_agents_value(const std::vector<Blueprint>& agents) {
  nlohmann::json out = nlohmann::json::array();
  for (const Blueprint& b : agents) out.push_back(json::to_value(b));
  return out;
}
// Sends the app's active team alone, without the saved teams under presets or the agents under
// blueprints.
std::string import_active_body(const std::vector<Member>& members) {
  return nlohmann::json{{"activeInstances", import_members_value(members)}}.dump();
}

// The starter team's members with one of them told something else.
std::vector<Member> import_changed_starter() {
  std::vector<Member> members = builtin_starter().members;
  // One changed prompt is enough for the import to take the members as a team of their own and not
  // as the starter team. The member keeps its place, and the row for quodex looks for the modified
  // flag there.
  members[2].system_prompt += " Be brief.";
  return members;
}

// Blueprint 3 is the built-in coder agent, which rows below check by that id.
Team import_plain_team(std::string id) {
  return Team{std::move(id), "Mine", {teams::member_from_blueprint(teams_defaults().blueprints[3], "inst_c")}, 3};
}

// The match covers the whole string, so a team id needs exactly ten lowercase hex digits after
// team_ and nothing more. The prefix goes into the pattern as it is, so it must hold no characters
// special to a regex.
bool is_import_short_id(const std::string& id, const char* prefix) {
  return std::regex_match(id, std::regex(std::string(prefix) + "_[0-9a-f]{10}"));
}

// Whether reply_team is set decides how a row is checked. When set, the reply must be that team
// and one event must follow; when null, the reply is held against the refusal text and no event
// may be sent.
struct ImportRow {
  const char* name;
  Stored file;
  const char* app;
  std::string body;
  int status;
  // Zero when the body cannot be read or the app is already marked, two for an import that makes
  // no active team, four when one is made and assigned, and one when the store already holds 100
  // teams and the import is refused.
  int writes;
  // What the shared store holds after, given what it held before.
  std::function<void(const Stored& before, const Stored& after)> stored;
  // The team of a 200 reply, from the store after.
  std::function<Team(const Stored& after)> reply_team = nullptr;
  // A refusal's body, or its beginning for the plain-text ones.
  std::string refusal = {};
};

const auto kImportLeavesStore = [](const Stored& before, const Stored& after) { EXPECT_EQ(after, before); };
// Builds the check for one app. Comparing whole stores proves that the mark is the sole change and
// that no agent, team or assignment came with it. The pointer is captured as it is, which is fine
// for the string literals that the rows pass.
const auto kImportOnlyMarks = [](const char* app) {
  return [app](const Stored& before, const Stored& after) {
    Stored expected = before;
    expected.imported.insert(app);
    EXPECT_EQ(after, expected);
  };
};
// Looks at the built-in team and not at the store, which fits rows whose app has no assignment and
// whose file holds no starter team.
const auto kImportStarterReply = [](const Stored&) { return builtin_starter(); };
// New teams go to the end, so the last one is the team just made from the active members.
const auto kImportLastTeam = [](const Stored& after) { return after.teams.back(); };

std::vector<ImportRow> import_rows() {
  const Stored imported{.teams = {import_plain_team("t1")}, .assignments = {{"quodex", "t1"}}, .imported = {"quodex"}};
  // shellet has a team but no mark, so its import still runs in full; a choice made earlier does
  // not count as an import.
  const Stored chosen{.teams = {import_plain_team("t1")}, .assignments = {{"shellet", "t1"}}};
  Stored agents_199;
  // The ids run from a0 to a198, which leaves one place under the limit of 200. Of n1, n2 and n3
  // just the first is then stored, and the import still answers 200.
  for (int i = 0; i < 199; ++i) agents_199.custom_agents.push_back(older_agent_of("a" + std::to_string(i)));
  Stored teams_100;
  // With t0 to t99 the store is full, so the import in the last row can add no team at all.
  for (int i = 0; i < 100; ++i) teams_100.teams.push_back(import_plain_team("t" + std::to_string(i)));

  const Team starter = builtin_starter();
  const Member coder = teams::member_from_blueprint(teams_defaults().blueprints[3], "inst_c");
  nlohmann::json coder_without_id = json::to_value(coder);
  coder_without_id.erase("instanceId");
  nlohmann::json coder_numbered = json::to_value(coder);
  // A number where text belongs makes the whole member unreadable, so it is dropped. The member
  // above, which has no id, is kept and given a new one.
  coder_numbered["instanceId"] = 5;
  std::string accents;
  // Eighty letters of two bytes each, 160 bytes in all. The limit of 60 counts characters and
  // keeps 120 bytes; a limit in bytes would keep 30 letters.
  for (int i = 0; i < 80; ++i) accents += "é";

  // The long name and the untidy tools must arrive unchanged: the import stores an agent as it was
  // sent, while the agent save route trims the name and sorts the tools.
  Blueprint sent = older_agent_of("keep", std::string(100, 'n'));
  sent.allowed_tools = {" x ", "x", ""};
  // Of these eight agents one gets in, the first keep. coder is built in, and taken is already
  // stored and keeps its old name. A blank, a dot or accented letters make an id malformed, 65
  // characters are too long, and the second keep loses to the first.
  const std::vector<Blueprint> older_agents = {older_agent_of("coder"),
                                               older_agent_of("taken", "New"),
                                               older_agent_of("a b"),
                                               older_agent_of("a.b"),
                                               older_agent_of("ünï"),
                                               older_agent_of(std::string(65, 'a')),
                                               sent,
                                               older_agent_of("keep", "Second")};

  // The first two rows show that the body is read before the mark counts: quodex is already
  // marked, yet cut-off JSON still gets 400, while a readable body adds nothing and is answered
  // with the team the app has. An array body is read by position, so three empty arrays mean the
  // same as an empty object. In the last row the store is full: the import is refused and leaves
  // no mark, so the app may import again.
  return {
      {"a second import with a readable body", imported, "quodex",
       nlohmann::json{{"blueprints", import_agents_value({older_agent_of("x")})}}.dump(), 200, 0, kImportLeavesStore,
       [](const Stored& s) { return s.teams[0]; }},
      {"a second import with malformed JSON", imported, "quodex", R"({"blueprints":[)", 400, 0, kImportLeavesStore,
       nullptr, "Failed to parse the request body as JSON"},
      {"an empty older store", {}, "quodex", "{}", 200, 2, kImportOnlyMarks("quodex"), kImportStarterReply},
      {"three empty arrays", {}, "nimbrel", "[[],[],[]]", 200, 2, kImportOnlyMarks("nimbrel"), kImportStarterReply},
      {"presets twice",
       {},
       "quodex",
       R"({"presets":[],"presets":[]})",
       422,
       0,
       kImportLeavesStore,
       nullptr,
       "Failed to deserialize the JSON body into the target type"},
      {"agents with built-in, taken, malformed and long ids", Stored{.custom_agents = {older_agent_of("taken", "Old")}},
       "quodex", nlohmann::json{{"blueprints", import_agents_value(older_agents)}}.dump(), 200, 2,
       [sent](const Stored&, const Stored& after) {
         // Comparing the vectors checks the order too: the new agent comes after the stored one.
         EXPECT_EQ(after.custom_agents, (std::vector<Blueprint>{older_agent_of("taken", "Old"), sent}));
         EXPECT_EQ(after.imported, records::StringSet{"quodex"});
       },
       kImportStarterReply},
      {"199 agents stored", agents_199, "quodex",
       nlohmann::json{
           {"blueprints", import_agents_value({older_agent_of("n1"), older_agent_of("n2"), older_agent_of("n3")})}}
           .dump(),
       200, 2,
       [](const Stored&, const Stored& after) {
         ASSERT_EQ(after.custom_agents.size(), 200u);
         EXPECT_EQ(after.custom_agents.back().id, "n1");
       },
       kImportStarterReply},
      {"preset names and instance values",
       {},
       "quodex",
       nlohmann::json{{"presets",
                       {{{"name", " \t "}, {"instances", {coder_without_id, "x", 3, nullptr, coder_numbered}}},
                        {{"name", accents}, {"instances", {json::to_value(coder)}}},
                        {{"name", "Numbered only"}, {"instances", {coder_numbered}}},
                        {{"name", "No instances"}}}}}
           .dump(),
       200,
       2,
       [accents](const Stored&, const Stored& after) {
         // Four presets give two teams. The last two hold no readable member, so no team is made
         // of them. The blank name becomes Saved team, and of the five instances in the first
         // preset just the one without an id is kept.
         ASSERT_EQ(after.teams.size(), 2u);
         EXPECT_EQ(after.teams[0].name, "Saved team");
         EXPECT_EQ(after.teams[1].name, accents.substr(0, 120));  // 60 characters of two bytes
         for (const Team& t : after.teams) {
           EXPECT_TRUE(is_import_short_id(t.id, "team")) << t.id;
           EXPECT_GT(t.updated_at, 0u);
           ASSERT_EQ(t.members.size(), 2u);
           EXPECT_EQ(t.members[0].blueprint_id, "orchestrator");  // the supervisor the check adds
           EXPECT_EQ(t.members[1].blueprint_id, "coder");
           EXPECT_FALSE(t.members[1].is_modified);
         }
         // The missing instance id was filled with a generated one; the id that the other preset
         // gave is kept as it came.
         EXPECT_TRUE(is_import_short_id(after.teams[0].members[1].instance_id, "inst"));
         EXPECT_EQ(after.teams[1].members[1].instance_id, "inst_c");
         // Saved teams are stored but not chosen for the app, which is why the reply is still the
         // starter team.
         EXPECT_TRUE(after.assignments.empty());
       },
       kImportStarterReply},
      {"three presets of one name",
       {},
       "quodex",
       nlohmann::json{{"presets",
                       {{{"name", "Same"}, {"instances", {json::to_value(coder)}}},
                        {{"name", "Same"}, {"instances", {json::to_value(coder)}}},
                        {{"name", "Same"}, {"instances", {json::to_value(coder)}}}}}}
           .dump(),
       200,
       2,
       [](const Stored&, const Stored& after) {
         ASSERT_EQ(after.teams.size(), 3u);
         std::set<std::string> ids;
         for (const Team& t : after.teams) {
           EXPECT_EQ(t.name, "Same");
           ids.insert(t.id);
         }
         // A set drops repeats, so a size of three proves that teams of one name still get
         // different ids.
         EXPECT_EQ(ids.size(), 3u);
       },
       kImportStarterReply},
      {"the starter's members unchanged",
       {},
       "quodex",
       import_active_body(builtin_starter().members),
       200,
       2,
       kImportOnlyMarks("quodex"),
       kImportStarterReply},
      {"the starter's three without their supervisor",
       {},
       "quodex",
       import_active_body({starter.members.begin() + 1, starter.members.end()}),
       200,
       2,
       kImportOnlyMarks("quodex"),
       kImportStarterReply},
      {"one prompt changed, for quodex",
       {},
       "quodex",
       import_active_body(import_changed_starter()),
       200,
       4,
       [](const Stored&, const Stored& after) {
         ASSERT_EQ(after.teams.size(), 1u);
         const Team& t = after.teams[0];
         EXPECT_EQ(t.name, "Quodex team");
         EXPECT_TRUE(is_import_short_id(t.id, "team")) << t.id;
         // The supervisor is among the members sent, so the check adds no second one and the team
         // stays at four.
         ASSERT_EQ(t.members.size(), 4u);
         EXPECT_TRUE(t.members[2].is_modified);
         // A team made from the active members is also chosen for the app, which presets are not.
         EXPECT_EQ(after.assignments, (records::Assignments{{"quodex", t.id}}));
         EXPECT_EQ(after.imported, records::StringSet{"quodex"});
       },
       kImportLastTeam},
      {"one prompt changed, for the hub",
       {},
       "hub",
       import_active_body(import_changed_starter()),
       200,
       4,
       [](const Stored&, const Stored& after) {
         ASSERT_EQ(after.teams.size(), 1u);
         // The hub's name stays in lower case here, unlike Quodex team and Shellet team.
         EXPECT_EQ(after.teams[0].name, "hub team");
         EXPECT_EQ(after.assignments, (records::Assignments{{"hub", after.teams[0].id}}));
       },
       kImportLastTeam},
      {"an app with a team of its choice, none made", chosen, "shellet", "{}", 200, 2, kImportOnlyMarks("shellet"),
       [](const Stored& s) { return s.teams[0]; }},
      {"an app with a team of its choice, one made", chosen, "shellet", import_active_body(import_changed_starter()),
       200, 4,
       [](const Stored&, const Stored& after) {
         // The earlier choice t1 stays in the store, but shellet now points to the team made from
         // its active members.
         ASSERT_EQ(after.teams.size(), 2u);
         EXPECT_EQ(after.teams[1].name, "Shellet team");
         EXPECT_EQ(after.assignments, (records::Assignments{{"shellet", after.teams[1].id}}));
       },
       kImportLastTeam},
      {"100 teams stored", teams_100, "quodex",
       nlohmann::json{{"presets", {{{"name", "P"}, {"instances", {json::to_value(coder)}}}}},
                      {"activeInstances", import_members_value(import_changed_starter())}}
           .dump(),
       400, 1, kImportLeavesStore, nullptr,
       R"({"error":{"code":"invalid_team","message":"You can keep up to 100 teams."}})"},
  };
}

TEST(TeamsImport, EachOlderStoreOnEachSharedStore) {
  for (const ImportRow& row : import_rows()) {
    SCOPED_TRACE(row.name);
    TeamsEngine e(row.file);
    // Read from the running store and not taken from the row, so that whatever loading does to the
    // file is not put down to the import.
    const Stored before = e.stored();
    // Starts after the row's own file is in place and the engine is up, so it counts the import's
    // writes alone.
    RenameCounter writes(e.folder(), "teams.json");
    auto events = runtime::subscribe(e.engine.state().events);

    HttpReply reply = e.send("POST", "/engine/v1/teams/import", row.app, row.body);
    EXPECT_EQ(reply.status, row.status);
    const Stored after = e.stored();
    if (row.reply_team) {
      EXPECT_EQ(reply.body, team_text(row.reply_team(after)));
      // One event is expected even from a second import, which writes nothing. The assignments in
      // it are those in the store after the import, an empty map included.
      EXPECT_EQ(drain_events(events), (std::vector<std::string>{"teams.changed {\"assignments\":" +
                                                                nlohmann::json(after.assignments).dump() + "}"}));
    } else {
      // Comparing as many bytes as the row gives lets the beginnings of plain-text replies and the
      // full JSON refusal share one check.
      EXPECT_EQ(reply.body.substr(0, row.refusal.size()), row.refusal);
      EXPECT_EQ(drain_events(events), std::vector<std::string>{});
    }
    row.stored(before, after);
    EXPECT_EQ(writes.take(), row.writes);
    if (row.writes > 0) {  // memory and file agree
      Stored written = after;
      // A save writes format 1 whatever the copy in memory holds, so the field is set before the
      // two are compared.
      written.format = 1;
      EXPECT_EQ(slurp(e.folder() / "teams.json"), json::write_pretty(written));
    }
  }
}

// A first save that fails undoes what it added and leaves the app to
// import again, which then runs in full.
TEST(TeamsImport, AFailedFirstSaveLeavesTheAppToImportAgain) {
  TeamsEngine e;
  const std::string body = nlohmann::json{{"blueprints", import_agents_value({older_agent_of("kept")})},
                                          {"activeInstances", import_members_value(import_changed_starter())}}
                               .dump();
  // The path turns teams.json into a directory with a file in it. A file cannot be renamed over a
  // directory, so the save fails with the system error that the reply quotes.
  put(e.folder() / "teams.json" / "inside", "x");
  auto events = runtime::subscribe(e.engine.state().events);
  HttpReply refused = e.send("POST", "/engine/v1/teams/import", "quodex", body);
  EXPECT_EQ(refused.status, 400);
  // The message itself holds a closing bracket followed by a quote, which would end a plain raw
  // string early; the x in the delimiter prevents that.
  EXPECT_EQ(refused.body,
            R"x({"error":{"code":"invalid_team","message":"Could not save teams: Is a directory (os error 21)"}})x");
  // The agent, the team, the assignment and the mark must all be gone from memory too; a mark left
  // behind would turn the retry below into a second import that adds nothing.
  EXPECT_EQ(e.stored(), Stored{});
  EXPECT_EQ(drain_events(events), std::vector<std::string>{});

  // The whole directory has to go, since the file inside it would block a plain remove.
  fs::remove_all(e.folder() / "teams.json");
  HttpReply done = e.send("POST", "/engine/v1/teams/import", "quodex", body);
  EXPECT_EQ(done.status, 200);
  const Stored after = e.stored();
  EXPECT_EQ(after.custom_agents, std::vector<Blueprint>{older_agent_of("kept")});
  ASSERT_EQ(after.teams.size(), 1u);
  EXPECT_EQ(done.body, team_text(after.teams[0]));
  EXPECT_EQ(after.imported, records::StringSet{"quodex"});
  // This one belongs to the retry; the failed attempt's list was drained and found empty above.
  EXPECT_EQ(drain_events(events).size(), 1u);
}

// The client hangs up once its body is sent: the import still runs to its
// end, is stored, and is announced to every other app.
TEST(TeamsImport, AnImportWhoseClientLeftIsStoredAndAnnounced) {
  TeamsEngine e;
  auto events = runtime::subscribe(e.engine.state().events);
  {
    // The inner block ends the connection right after the request is sent, without a read of the
    // reply.
    Connection gone(e.engine.port());
    ASSERT_TRUE(gone.send(render(RequestSpec{"POST",
                                             "/engine/v1/teams/import",
                                             e.secret("quodex"),
                                             {{"content-type", "application/json"}},
                                             import_active_body(import_changed_starter()),
                                             std::nullopt},
                                 e.engine.port())));
  }
  std::vector<std::string> seen;
  // No reply tells when the import is done, so the event is awaited instead: at most 200 rounds of
  // 50 milliseconds, about ten seconds, with an early end once something arrives.
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    seen = drain_events(events);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen.size(), 1u);
  // Read after the wait, because the event is announced once the import is stored.
  const Stored after = e.stored();
  EXPECT_EQ(after.imported, records::StringSet{"quodex"});
  ASSERT_EQ(after.teams.size(), 1u);
  EXPECT_EQ(after.assignments, (records::Assignments{{"quodex", after.teams[0].id}}));
}

TEST(TeamsImport, TheMarkAndTheTeamsSurviveARestart) {
  // The file's text and the team outlive the first engine, so that the second one can be started
  // on the same bytes and measured against the same team.
  std::string file;
  Team made;
  {
    TeamsEngine first;
    ASSERT_EQ(
        first.send("POST", "/engine/v1/teams/import", "quodex", import_active_body(import_changed_starter())).status,
        200);
    made = first.stored().teams.at(0);
    file = slurp(first.folder() / "teams.json");
  }
  TeamsEngine again(std::nullopt, file);
  // Asked before the second import, so it is the assignment from the file that leads quodex to its
  // team.
  EXPECT_EQ(again.get("/engine/v1/teams/mine", "quodex").body, team_text(made));
  RenameCounter writes(again.folder(), "teams.json");
  // The same body again: without the mark from the file it would make another team and assign that
  // one. With it, the reply is the first team, nothing is written and the store still holds one
  // team.
  HttpReply second =
      again.send("POST", "/engine/v1/teams/import", "quodex", import_active_body(import_changed_starter()));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, team_text(made));
  EXPECT_EQ(writes.take(), 0);
  EXPECT_EQ(again.stored().teams.size(), 1u);
}

}  // namespace
}  // namespace tessivar::testing
