// The teams read routes through the real service, on a fresh home and on
// teams files written before start: the whole view in its key order, who
// uses which team, the starter team's modified flag, each app's own team,
// and the change event.
#include "teams_engine.hpp"

#include "api/http/message.hpp"
#include "json/value.hpp"
#include "runtime/events.hpp"
#include "support/event_log.hpp"
#include "support/temp_dir.hpp"
#include "teams/operations.hpp"
#include "teams/store.hpp"
#include "teams_api/teams_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using records::Member;
using records::Team;
using teams::Stored;

// The expected body is put together as text from the built-in document and compared byte for byte.
// Comparing parsed values would not notice a changed key order.
TEST(TeamsRoutes, FreshViewIsTheBuiltInAgentsAndStarterTeam) {
  TeamsEngine e;
  HttpReply reply = e.get("/engine/v1/teams?ignored=1", "quodex");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");

  std::string expected = "{\"agents\":[";
  for (const auto& b : teams_defaults().blueprints) {
    // Comparing addresses finds the first element without an index. The loop has to bind by
    // reference for this: a copy would have an address of its own, and the first agent would get a
    // comma too.
    if (&b != &teams_defaults().blueprints.front()) expected += ',';
    expected += "{\"id\":\"" + b.id + "\",\"name\":";
    // Name, prompt and tool names go through the JSON escaper because they are free text. Id,
    // color, icon and class are pasted in raw, so the built-in ones must need no escaping.
    json::append_string(expected, b.name);
    expected += ",\"systemPrompt\":";
    json::append_string(expected, b.system_prompt);
    expected += ",\"allowedTools\":[";
    for (const auto& tool : b.allowed_tools) {
      if (&tool != &b.allowed_tools.front()) expected += ',';
      json::append_string(expected, tool);
    }
    expected += "],\"color\":\"" + b.color + "\",\"icon\":\"" + b.icon + "\",\"agentClass\":\"" + b.agent_class +
                "\",\"enableSmallTalk\":true,\"builtIn\":true}";
  }
  std::string starter = team_text(builtin_starter());
  // Dropping the closing brace lets the keys that the view adds after updatedAt join the same
  // object; the literal below closes it again.
  starter.pop_back();
  expected += "],\"teams\":[" + starter +
              ",\"builtIn\":true,\"modified\":false,\"usedBy\":[\"nimbrel\",\"quodex\",\"shellet\"]}],"
              "\"assignments\":{},\"starterId\":\"starter\"}";
  EXPECT_EQ(reply.body, expected);
  EXPECT_NE(reply.body.find(R"({"instanceId":"supervisor_starter","blueprintId":"orchestrator","name":"CEO",)"),
            std::string::npos);

  // darovo is missing from the usedBy list above, yet it is given the starter team as its own.
  HttpReply mine = e.get("/engine/v1/teams/mine", "darovo");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.header("content-type"), "application/json");
  EXPECT_EQ(mine.body, team_text(builtin_starter()));
  EXPECT_FALSE(fs::exists(e.engine.home() / ".tessivar" / "teams.json"));  // reads write nothing
}

// A custom agent, a team that the hub and quodex use, the starter team
// stored with its members reordered and renamed, and an assignment to a
// team that is gone.
Stored fixture() {
  Team starter = builtin_starter();
  // This swap is what makes the view report the team as modified; the new name and time alone
  // would leave the flag false.
  std::swap(starter.members[1], starter.members[2]);
  starter.name = "Renamed";
  starter.updated_at = 7;
  records::Blueprint scout{"scout", "Scout", "Look.", {"read_file"}, "#123456", "Search", "Scout", std::nullopt};
  Member m = teams::member_from_blueprint(scout, "inst_s");
  return Stored{.format = 1,
                .custom_agents = {scout},
                .teams = {Team{"t1", "Team One", {m}, 5}, starter},
                .assignments = {{"darovo", "gone"}, {"hub", "t1"}, {"quodex", "t1"}},
                .imported = {}};
}

TEST(TeamsRoutes, ViewOfAStoredFile) {
  TeamsEngine e(fixture());
  HttpReply reply = e.get("/engine/v1/teams", "shellet");
  ASSERT_EQ(reply.status, 200);
  // The leading brace and comma show that scout comes after another agent, and the opening of the
  // teams list right behind it shows that it is the last one.
  EXPECT_NE(reply.body.find(R"(},{"id":"scout","name":"Scout","systemPrompt":"Look.","allowedTools":["read_file"],)"
                            R"("color":"#123456","icon":"Search","agentClass":"Scout","builtIn":false}],"teams":[)"),
            std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find(R"("updatedAt":5,"builtIn":false,"modified":false,"usedBy":["hub","quodex"]})"),
            std::string::npos);
  // darovo's assignment to the missing team stays in the assignments, but darovo is listed under
  // neither team's usedBy.
  EXPECT_NE(reply.body.find(R"("updatedAt":7,"builtIn":true,"modified":true,"usedBy":["nimbrel","shellet"]}],)"
                            R"("assignments":{"darovo":"gone","hub":"t1","quodex":"t1"},"starterId":"starter"})"),
            std::string::npos);

  auto view = nlohmann::json::parse(reply.body);
  // Eight built-in agents and scout.
  ASSERT_EQ(view["agents"].size(), 9u);
  std::vector<std::string> ids;
  for (const auto& t : view["teams"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "starter"}));  // the stored starter in its place
}

TEST(TeamsRoutes, StarterModifiedOnlyByItsMembers) {
  const struct {
    const char* name;
    std::function<void(Team&)> edit;
    bool modified;
  } cases[] = {
      {"renamed and dated",
       [](Team& t) {
         t.name = "Other";
         t.updated_at = 9;
       },
       false},
      {"members reordered", [](Team& t) { std::swap(t.members[0], t.members[3]); }, true},
      {"one member fewer", [](Team& t) { t.members.pop_back(); }, true},
      {"small talk unset", [](Team& t) { t.members[2].enable_small_talk.reset(); }, true},
      {"marked modified", [](Team& t) { t.members[2].is_modified = true; }, true},
  };
  // A new engine for each case, because the teams file is put in place before the engine starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team starter = builtin_starter();
    c.edit(starter);
    TeamsEngine e(Stored{.teams = {starter}});
    auto view = nlohmann::json::parse(e.get("/engine/v1/teams", "quodex").body);
    ASSERT_EQ(view["teams"].size(), 1u);
    EXPECT_EQ(view["teams"][0]["modified"], c.modified);
    EXPECT_EQ(view["teams"][0]["builtIn"], true);
  }
}

TEST(TeamsRoutes, MineIsTheCallersTeamUnlessTheHubNamesAnother) {
  TeamsEngine e(fixture());
  Stored f = fixture();
  const Team& t1 = f.teams[0];
  const Team& stored_starter = f.teams[1];
  // An app without an assignment gets the stored starter team, and so does an app value that names
  // no app, which is not refused. From callers other than the hub the app value has no effect:
  // shellet asks for quodex, whose team is t1, and still gets the starter team.
  const struct {
    const char* caller;
    const char* target;
    std::string body;
  } cases[] = {
      {"hub", "/engine/v1/teams/mine", team_text(t1)},
      {"hub", "/engine/v1/teams/mine?app=quodex", team_text(t1)},
      {"hub", "/engine/v1/teams/mine?app=shellet", team_text(stored_starter)},
      {"hub", "/engine/v1/teams/mine?app=Not%20An%20App", team_text(stored_starter)},
      // The assigned team is gone: the built-in starter team, not the stored one.
      {"hub", "/engine/v1/teams/mine?app=darovo", team_text(builtin_starter())},
      {"darovo", "/engine/v1/teams/mine", team_text(builtin_starter())},
      {"shellet", "/engine/v1/teams/mine?app=quodex", team_text(stored_starter)},
      {"quodex", "/engine/v1/teams/mine?other=x", team_text(t1)},
      {"pallex", "/engine/v1/teams/mine", team_text(stored_starter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " " + c.target);
    HttpReply reply = e.get(c.target, c.caller);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
  }
  // The query is read before the caller matters, so a repeated key is refused even for quodex,
  // whose app value would have been ignored.
  for (const char* caller : {"hub", "quodex"}) {
    HttpReply twice = e.get("/engine/v1/teams/mine?app=quodex&app=shellet", caller);
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body.rfind("Failed to deserialize query string", 0), 0u) << twice.body;
  }
}

TEST(TeamsRoutes, ChangeEventCarriesTheAssignments) {
  TeamsEngine e;
  // Subscribed before the first change, so an event sent by the store functions themselves would
  // show up as an extra entry. Three changes followed by one publish must give one event.
  auto events = runtime::subscribe(e.engine.state().events);
  auto& store = *e.engine.state().teams;
  ASSERT_TRUE(teams::save_team(store, "t", "T", builtin_starter().members));
  ASSERT_TRUE(teams::assign_team(store, "quodex", "t"));
  ASSERT_TRUE(teams::assign_team(store, "nimbrel", "t"));
  teams_api::publish_changed(e.engine.state());
  // Deleting the team also drops both assignments to it, which is why the second event carries an
  // empty map.
  ASSERT_TRUE(teams::delete_team(store, "t"));
  teams_api::publish_changed(e.engine.state());
  EXPECT_EQ(drain_events(events),
            (std::vector<std::string>{R"(teams.changed {"assignments":{"nimbrel":"t","quodex":"t"}})",
                                      R"(teams.changed {"assignments":{}})"}));
  // Ties the hand-written team text, on which the other tests rely, to the reply that the routes
  // build.
  EXPECT_EQ(teams_api::write_team(builtin_starter()).body, team_text(builtin_starter()));
}

}  // namespace
}  // namespace tessivar::testing
