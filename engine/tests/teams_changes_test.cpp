// The teams change routes through the real service: choosing a team, for
// oneself or (the hub only) for another app, deleting teams and agents,
// saving whole teams and agents; for each request its exact reply, the
// `teams.changed` events it caused and what the listing shows after it;
// and teams.json byte for byte after a run of changes.
#include "teams_engine.hpp"

#include "api/http/router.hpp"
#include "runtime/events.hpp"
#include "support/event_log.hpp"
#include "support/temp_dir.hpp"
#include "teams/view.hpp"
#include "teams_api/teams_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using records::Blueprint;
using records::Member;
using records::Team;
using teams::Stored;

// The unset last value is the small-talk flag. Unset, it leaves the enableSmallTalk key out of the
// JSON, unlike an explicit false.
const Blueprint kChangeScout{"scout", "Scout", "Look.", {"read_file"}, "#123456", "Search", "Scout", std::nullopt};

// A custom agent, two teams, and two apps on the first of them.
Stored change_fixture_store() {
  // Both teams hold the same member, so their replies differ in id, name and time alone. The fixed
  // times 5 and 6 let a test know the reply to an assignment in advance.
  Member m = teams::member_from_blueprint(kChangeScout, "inst_s");
  return Stored{.format = 1,
                .custom_agents = {kChangeScout},
                .teams = {Team{"t1", "T1", {m}, 5}, Team{"t2", "T2", {m}, 6}},
                .assignments = {{"pallex", "t1"}, {"quodex", "t1"}},
                .imported = {}};
}
// The store is built once, on the first call, and the returned reference points into it, so it
// stays valid between rows. The id must be t1 or t2, because the search result is dereferenced
// directly.
const Team& change_fixture_team(std::string_view id) {
  static const Stored f = change_fixture_store();
  return *std::find_if(f.teams.begin(), f.teams.end(), [&](const Team& t) { return t.id == id; });
}

// Code and message are pasted in without escaping, so neither may hold a quote or a backslash.
std::string teams_refusal(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("}})";
}
// The assignments are given as the event writes them: no spaces and the apps in alphabetical
// order, such as {"pallex":"t1","quodex":"t1"}.
std::string teams_changed_event(std::string_view assignments) {
  return "teams.changed {\"assignments\":" + std::string(assignments) + "}";
}

// What the listing holds: the custom agents, the teams as id=name, and the
// assignments.
std::string teams_listing(TeamsEngine& e) {
  // This goes through the listing route and not the store, so the built-in starter team shows up
  // even when none is stored. For the fixture the result is: scout | starter=Starter team t1=T1
  // t2=T2 | {"pallex":"t1","quodex":"t1"}
  auto view = nlohmann::json::parse(e.get("/engine/v1/teams", "hub").body);
  std::string out;
  for (const auto& a : view["agents"]) {
    // Each id brings its own trailing space, so without custom agents the text starts directly
    // with the bar.
    if (!a["builtIn"].get<bool>()) out += a["id"].get<std::string>() + " ";
  }
  out += "|";
  for (const auto& t : view["teams"]) out += " " + t["id"].get<std::string>() + "=" + t["name"].get<std::string>();
  return out + " | " + view["assignments"].dump();
}

// Rows are filled by position, so the order of the fields is part of the tables below. A refusal
// can stop after its reply or the prefix flag: the defaults then demand that no event was sent and
// that the listing did not change.
struct ChangeRow {
  const char* caller;
  const char* method;
  std::string target;
  std::string body;
  int status;
  std::string reply;  // exact, or the reply's beginning when `prefix`
  // This also picks the content type that is expected: plain text for a prefix row, JSON for an
  // exact one.
  bool prefix = false;
  std::vector<std::string> events = {};
  std::string after = {};  // the listing; empty: as before the row
  // The reply when it depends on what the change stored (new ids, times).
  std::function<std::string(const Stored&)> reply_from_store = nullptr;
};

// The rows share one engine and run in order, each on what the earlier ones stored. Moving or
// removing a row can therefore change what the later rows must expect.
void run_team_changes(TeamsEngine& e, std::span<const ChangeRow> rows) {
  auto events = runtime::subscribe(e.engine.state().events);
  for (const ChangeRow& row : rows) {
    // The cut at 80 bytes keeps the bodies of two megabytes out of the failure output.
    SCOPED_TRACE(std::string(row.caller) + " " + row.method + " " + row.target + " " + row.body.substr(0, 80));
    // Taken before the request, since it is what a row with an empty after field must still find
    // when the request is done.
    const std::string before = teams_listing(e);
    HttpReply reply = e.send(row.method, row.target, row.caller, row.body);
    EXPECT_EQ(reply.status, row.status);
    // Called after the request, so the function sees the times and ids that the change has just
    // stored. When it is set, the row's reply text is ignored.
    std::string expected = row.reply_from_store ? row.reply_from_store(e.stored()) : row.reply;
    if (row.prefix) {
      EXPECT_EQ(reply.body.rfind(expected, 0), 0u) << reply.body;
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(reply.body, expected);
      EXPECT_EQ(reply.header("content-type"), "application/json");
    }
    // Draining empties the subscription, so the next row sees its own events alone. The whole list
    // is compared, so a doubled event, or one from a refused request, fails the row as well.
    EXPECT_EQ(drain_events(events), row.events);
    // The listing gives agents by id alone, so a row that changes an agent's name and tools can
    // still leave the after field empty.
    EXPECT_EQ(teams_listing(e), row.after.empty() ? before : row.after);
  }
}

TEST(TeamsChanges, AssignChoosesTheCallersTeamOrTheHubsChoice) {
  TeamsEngine e(change_fixture_store());
  const std::string starter = team_text(builtin_starter());
  // Assigning touches neither agents nor teams, so this middle part of the listing is the same
  // after each change.
  const std::string teams = "| starter=Starter team t1=T1 t2=T2 | ";
  // Choosing the starter team removes the caller's assignment and stores none: after the first row
  // quodex is gone from the map. Naming oneself as the app is allowed; naming another app is left
  // to the hub. An array body is read by position, team first and app second, and a null app
  // counts as absent, so the hub then chooses for itself. A repeated key is a wrong shape and gets
  // 422, while cut-off JSON gets 400.
  const ChangeRow rows[] = {
      {"quodex",
       "POST",
       "/engine/v1/teams/assign",
       R"({"teamId":"starter"})",
       200,
       starter,
       false,
       {teams_changed_event(R"({"pallex":"t1"})")},
       "scout " + teams + R"({"pallex":"t1"})"},
      {"quodex", "POST", "/engine/v1/teams/assign", R"({"app":"pallex","teamId":"starter"})", 403,
       teams_refusal("hub_only", "Only Tessivar Hub can choose the team of another app.")},
      // The body is read before the caller is judged.
      {"quodex", "POST", "/engine/v1/teams/assign", R"({"app":"pallex"})", 422,
       "Failed to deserialize the JSON body into the target type", true},
      {"quodex",
       "POST",
       "/engine/v1/teams/assign",
       R"({"app":"quodex","teamId":"t2"})",
       200,
       team_text(change_fixture_team("t2")),
       false,
       {teams_changed_event(R"({"pallex":"t1","quodex":"t2"})")},
       "scout " + teams + R"({"pallex":"t1","quodex":"t2"})"},
      {"hub", "POST", "/engine/v1/teams/assign", R"({"app":"Hub","teamId":"starter"})", 400,
       teams_refusal("invalid_team", "Invalid app.")},
      {"hub", "POST", "/engine/v1/teams/assign", R"({"app":"pallex","teamId":"nope"})", 400,
       teams_refusal("invalid_team", "This team does not exist.")},
      {"hub",
       "POST",
       "/engine/v1/teams/assign",
       R"(["t2","pallex"])",
       200,
       team_text(change_fixture_team("t2")),
       false,
       {teams_changed_event(R"({"pallex":"t2","quodex":"t2"})")},
       "scout " + teams + R"({"pallex":"t2","quodex":"t2"})"},
      {"hub",
       "POST",
       "/engine/v1/teams/assign",
       R"({"teamId":"t1","app":null})",
       200,
       team_text(change_fixture_team("t1")),
       false,
       {teams_changed_event(R"({"hub":"t1","pallex":"t2","quodex":"t2"})")},
       "scout " + teams + R"({"hub":"t1","pallex":"t2","quodex":"t2"})"},
      {"shellet", "POST", "/engine/v1/teams/assign", R"({"teamId":"t1","teamId":"t2"})", 422,
       "Failed to deserialize the JSON body into the target type", true},
      {"shellet", "POST", "/engine/v1/teams/assign", R"({"teamId":)", 400, "Failed to parse the request body as JSON",
       true},
  };
  run_team_changes(e, rows);
}

TEST(TeamsChanges, DeletesOfTeamsAndAgents) {
  TeamsEngine e(change_fixture_store());
  const std::string ok = R"({"ok":true})";
  // Deleting scout leaves t1 and t2 in place, although their members were made from it. Deleting
  // t1 takes both assignments with it, so its event carries an empty map. A second delete of the
  // same id is refused and not passed over. In the last address %32 is the digit 2, so it means t2
  // and shows that the path is decoded before the lookup.
  const ChangeRow rows[] = {
      {"quodex", "DELETE", "/engine/v1/agents/coder", "", 400,
       teams_refusal("invalid_team", "Built-in agents cannot be removed.")},
      {"shellet",
       "DELETE",
       "/engine/v1/agents/scout",
       "",
       200,
       ok,
       false,
       {teams_changed_event(R"({"pallex":"t1","quodex":"t1"})")},
       R"(| starter=Starter team t1=T1 t2=T2 | {"pallex":"t1","quodex":"t1"})"},
      {"shellet", "DELETE", "/engine/v1/agents/scout", "", 400,
       teams_refusal("invalid_team", "This agent does not exist.")},
      // Nothing stored under `starter`: the built-in team stays, and so do
      // the apps on it.
      {"pallex",
       "DELETE",
       "/engine/v1/teams/starter",
       "",
       200,
       ok,
       false,
       {teams_changed_event(R"({"pallex":"t1","quodex":"t1"})")},
       R"(| starter=Starter team t1=T1 t2=T2 | {"pallex":"t1","quodex":"t1"})"},
      {"hub",
       "DELETE",
       "/engine/v1/teams/t1",
       "",
       200,
       ok,
       false,
       {teams_changed_event("{}")},
       R"(| starter=Starter team t2=T2 | {})"},
      {"hub", "DELETE", "/engine/v1/teams/t1", "", 400, teams_refusal("invalid_team", "This team does not exist.")},
      {"hub",
       "DELETE",
       "/engine/v1/teams/t%32",
       "",
       200,
       ok,
       false,
       {teams_changed_event("{}")},
       R"(| starter=Starter team | {})"},
  };
  run_team_changes(e, rows);
  // The apps of a deleted team are back on the starter team.
  for (const char* app : {"quodex", "pallex"}) {
    // The empty map in the last listing shows that the assignments are gone; this shows which team
    // the two apps get in their place.
    EXPECT_EQ(e.get("/engine/v1/teams/mine", app).body, team_text(builtin_starter())) << app;
  }
}

// A member of the scout agent as a body gives it.
const char* const kChangeScoutMember =
    R"({"instanceId":"inst_s","blueprintId":"scout","name":"Scout","systemPrompt":"Look.",)"
    R"("allowedTools":["read_file"],"color":"#123456","icon":"Search","agentClass":"Scout"})";

// The fallback text equals no team reply, so a team that was not stored shows up as a failed
// comparison that names its id.
std::string stored_team_text(const Stored& s, std::string_view id) {
  for (const Team& t : s.teams) {
    if (t.id == id) return team_text(t);
  }
  return "no team " + std::string(id);
}

// A team body of exactly `bytes` bytes: a long name and no members.
std::string padded_team_body_of(std::size_t bytes) {
  const std::string shell = R"({"name":"X","members":[]})";
  std::string body = shell;
  // Position 9 is the X inside the quotes of the name, and the shell is 25 bytes long. For
  // 2,097,152 bytes, 2,097,127 letters go in before the X. The size asked for must be at least 25,
  // or the unsigned subtraction wraps round.
  body.insert(9, bytes - shell.size(), 'x');
  return body;
}

TEST(TeamsChanges, SavesOfTeamsAndAgents) {
  TeamsEngine e(change_fixture_store());
  const std::string assigned = R"( | {"pallex":"t1","quodex":"t1"})";
  const std::string fixture_teams = "| starter=Starter team t1=T1 t2=T2";
  const std::string one_team = std::string(R"({"name":"First","members":[)") + kChangeScoutMember + "]}";
  // The id differs from the one in the address, and the name has blanks around it. The listing
  // must then show new=Second: the address decides and the name is trimmed.
  const std::string renamed = std::string(R"({"id":"other","name":" Second ","members":[)") + kChangeScoutMember + "]}";
  // The two padded bodies sit on either side of the size limit: 2,097,152 bytes still reach the
  // check for members, one byte more gets 413. In the row for Scout the 21 replaced characters are
  // the instanceId pair, which leaves an id that differs from the address in case alone. Saving
  // scout trims the name and makes the four given tools a sorted a and b without blanks or
  // repeats, but keeps the blanks in the color and drops isModified and builtIn.
  const ChangeRow rows[] = {
      {"quodex",
       "PUT",
       "/engine/v1/teams/new",
       one_team,
       200,
       "",
       false,
       {teams_changed_event(R"({"pallex":"t1","quodex":"t1"})")},
       "scout " + fixture_teams + " new=First" + assigned,
       [](const Stored& s) { return stored_team_text(s, "new"); }},
      // The body's id is not read; the reply carries the second save's time.
      {"shellet",
       "PUT",
       "/engine/v1/teams/new",
       renamed,
       200,
       "",
       false,
       {teams_changed_event(R"({"pallex":"t1","quodex":"t1"})")},
       "scout " + fixture_teams + " new=Second" + assigned,
       [](const Stored& s) { return stored_team_text(s, "new"); }},
      {"pallex", "PUT", "/engine/v1/teams/a%20b", one_team, 400, teams_refusal("invalid_team", "Invalid team id.")},
      {"quodex", "PUT", "/engine/v1/teams/x", R"({"name":"X","members":[]})", 400,
       teams_refusal("invalid_team", "A team needs at least one agent.")},
      {"quodex", "PUT", "/engine/v1/teams/x", R"({"name":"X"})", 422,
       "Failed to deserialize the JSON body into the target type", true},
      {"quodex", "PUT", "/engine/v1/teams/x", padded_team_body_of(2'097'152), 400,
       teams_refusal("invalid_team", "A team needs at least one agent.")},
      {"quodex", "PUT", "/engine/v1/teams/x", padded_team_body_of(2'097'153), 413, "Failed to buffer the request body",
       true},
      {"quodex", "PUT", "/engine/v1/agents/Scout", std::string(kChangeScoutMember).replace(1, 21, R"("id":"scout")"),
       400, teams_refusal("invalid_team", "The agent id does not match the address.")},
      {"pallex",
       "PUT",
       "/engine/v1/agents/scout",
       R"({"id":"scout","name":"  Scout 2  ","systemPrompt":"Look.","allowedTools":[" b ","a","","b"],)"
       R"("color":" #1 ","icon":"Search","agentClass":"Scout","isModified":true,"builtIn":false})",
       200,
       R"({"id":"scout","name":"Scout 2","systemPrompt":"Look.","allowedTools":["a","b"],"color":" #1 ",)"
       R"("icon":"Search","agentClass":"Scout"})",
       false,
       {teams_changed_event(R"({"pallex":"t1","quodex":"t1"})")}},
      {"hub", "PUT", "/engine/v1/agents/coder",
       R"({"id":"coder","name":"Mine","systemPrompt":"","allowedTools":[],"color":"","icon":"","agentClass":"",)"
       R"("enableSmallTalk":false})",
       400, teams_refusal("invalid_team", "Invalid agent id. Built-in agents cannot be changed; add a copy instead.")},
      {"hub",
       "PUT",
       "/engine/v1/agents/mine",
       R"({"id":"mine","name":"Mine","systemPrompt":"","allowedTools":[],"color":"","icon":"","agentClass":"",)"
       R"("enableSmallTalk":false})",
       200,
       R"({"id":"mine","name":"Mine","systemPrompt":"","allowedTools":[],"color":"","icon":"","agentClass":"",)"
       R"("enableSmallTalk":false})",
       false,
       {teams_changed_event(R"({"pallex":"t1","quodex":"t1"})")},
       "scout mine " + fixture_teams + " new=Second" + assigned},
  };
  run_team_changes(e, rows);
  const Stored s = e.stored();
  // scout was replaced where it stood and not added a second time.
  EXPECT_EQ(s.custom_agents[0].name, "Scout 2");
  // The starter team in the listing is not stored here, so the vector holds t1, t2 and then the
  // team that was saved under a new id.
  const Team& saved = s.teams.back();
  ASSERT_EQ(saved.id, "new");
  // Each body gave one member, and its class is not Supervisor.
  EXPECT_EQ(saved.members.size(), 2u);  // the built-in supervisor in front
  EXPECT_EQ(saved.members[0].blueprint_id, "orchestrator");
}

// A team save or import whose pool task throws answers 500 with what went
// wrong, and announces nothing.
TEST(TeamsChanges, AFailedPoolTaskAnswersInternal) {
  // This uses TestEngine directly, because TeamsEngine offers no way to add a route. The added
  // route hands the pool helper a task that throws, so the helper's own handling is what gets
  // tested.
  TestEngine engine(TestEngineOptions{.extra_routes = [](api::Router& r) {
    r.post("/test/teams/throw",
           [](api::AppState& s, const api::Caller&, api::Request&) -> boost::asio::awaitable<api::Reply> {
             // The return type has to be written out: a lambda that does nothing but throw would
             // be deduced to return void.
             co_return co_await teams_api::team_change_on_pool(
                 s, []() -> Result<Team, std::string> { throw std::runtime_error("the disk is gone"); });
           });
  }});
  auto events = runtime::subscribe(engine.state().events);
  HttpReply reply = engine.call(RequestSpec{"POST", "/test/teams/throw", engine.add_client("quodex"), {}, {}, {}});
  EXPECT_EQ(reply.status, 500);
  // The code is internal and the status 500, unlike the 400 and invalid_team of a refused change.
  // The exception's own text ends the message.
  EXPECT_EQ(reply.body, teams_refusal("internal", "The teams task failed: the disk is gone"));
  EXPECT_EQ(drain_events(events), std::vector<std::string>{});
}

// Everything a run of changes stored, in the file's own form.
TEST(TeamsChanges, TeamsFileAfterARunOfChanges) {
  TeamsEngine e;
  // The explicit false has to reach the file as a key of its own; it is not the same as leaving
  // the flag out.
  const std::string scout =
      R"({"id":"scout","name":"Scout","systemPrompt":"Look.","allowedTools":["read_file"],"color":"#123456",)"
      R"("icon":"Search","agentClass":"Scout","enableSmallTalk":false})";
  // The body puts lead second and its tools as b, a. The file must have lead first and the tools
  // sorted. As lead already has the class Supervisor, no built-in supervisor is added.
  const std::string team =
      R"({"name":"Tëam","members":[)"
      R"({"instanceId":"inst_s","blueprintId":"scout","name":"Scout","systemPrompt":"Look.",)"
      R"("allowedTools":["read_file"],"color":"#123456","icon":"Search","agentClass":"Scout"},)"
      R"({"instanceId":"lead","blueprintId":"scout","name":"Lead","systemPrompt":"Lead.","allowedTools":["b","a"],)"
      R"("color":"#000000","icon":"Crown","agentClass":"Supervisor","enableSmallTalk":true}]})";
  ASSERT_EQ(e.send("PUT", "/engine/v1/agents/scout", "quodex", scout).status, 200);
  // Position 7 is where the value of the id begins, so the five letters of scout make way for
  // gone. This agent is stored just to be deleted again below.
  ASSERT_EQ(e.send("PUT", "/engine/v1/agents/gone", "quodex", std::string(scout).replace(7, 5, "gone")).status, 200);
  ASSERT_EQ(e.send("PUT", "/engine/v1/teams/t", "shellet", team).status, 200);
  ASSERT_EQ(e.send("PUT", "/engine/v1/teams/u", "shellet", team).status, 200);
  ASSERT_EQ(e.send("POST", "/engine/v1/teams/assign", "quodex", R"({"teamId":"t"})").status, 200);
  // Deleting u further down must take this assignment with it, so that the file ends with quodex
  // alone.
  ASSERT_EQ(e.send("POST", "/engine/v1/teams/assign", "hub", R"({"app":"darovo","teamId":"u"})").status, 200);
  // An empty import adds nothing but the app's entry under imported.
  ASSERT_EQ(e.send("POST", "/engine/v1/teams/import", "nimbrel", "{}").status, 200);
  ASSERT_EQ(e.send("DELETE", "/engine/v1/agents/gone", "hub", "").status, 200);
  ASSERT_EQ(e.send("DELETE", "/engine/v1/teams/u", "hub", "").status, 200);

  // The save time comes from the clock, so it is read back from the store and set into the
  // expected text. With u deleted, t is the one team left.
  const std::string updated = std::to_string(e.stored().teams.at(0).updated_at);
  // Neither member in the body gives isModified, yet the file has it for both. It is true for
  // lead, whose name, prompt and tools differ from the scout agent's. It is false for inst_s,
  // although the agent has small talk set to false and the member leaves it unset; that unset flag
  // has no key in the file.
  EXPECT_EQ(slurp(e.folder() / "teams.json"), R"({
  "format": 1,
  "customAgents": [
    {
      "id": "scout",
      "name": "Scout",
      "systemPrompt": "Look.",
      "allowedTools": [
        "read_file"
      ],
      "color": "#123456",
      "icon": "Search",
      "agentClass": "Scout",
      "enableSmallTalk": false
    }
  ],
  "teams": [
    {
      "id": "t",
      "name": "Tëam",
      "members": [
        {
          "instanceId": "lead",
          "blueprintId": "scout",
          "name": "Lead",
          "systemPrompt": "Lead.",
          "allowedTools": [
            "a",
            "b"
          ],
          "color": "#000000",
          "icon": "Crown",
          "agentClass": "Supervisor",
          "isModified": true,
          "enableSmallTalk": true
        },
        {
          "instanceId": "inst_s",
          "blueprintId": "scout",
          "name": "Scout",
          "systemPrompt": "Look.",
          "allowedTools": [
            "read_file"
          ],
          "color": "#123456",
          "icon": "Search",
          "agentClass": "Scout",
          "isModified": false
        }
      ],
      "updatedAt": )" + updated + R"(
    }
  ],
  "assignments": {
    "quodex": "t"
  },
  "imported": [
    "nimbrel"
  ]
})");
}

}  // namespace
}  // namespace tessivar::testing
