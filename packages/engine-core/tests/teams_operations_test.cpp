// The team store's changes: each rule of the limits and every refusal, what
// the store holds after each call, and the supervisor and isModified rules
// of a saved team.
#include "teams/operations.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tessivar::teams {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

// The same refusal answers four kinds of bad id in the table below: a built-in id, one with a
// space, an empty one and one of 65 bytes.
constexpr const char* kBadAgentId = "Invalid agent id. Built-in agents cannot be changed; add a copy instead.";

// All fields but the id are fixed and already in the form a save would leave them in, so an agent
// sent unedited comes back equal and tests can compare whole blueprints. Its class is not
// Supervisor, so a team made from it gets a supervisor added.
Blueprint agent(std::string id) {
  return Blueprint{std::move(id), "Scout", "Look around.", {"read_file"}, "#123456", "Search", "Scout", std::nullopt};
}

// A member equal to its built-in agent.
Member builtin_member(const TeamStore& store, std::string_view id, std::string instance) {
  // Only the built-in agents are searched, so a custom agent in the store can never be returned
  // here.
  for (const Blueprint& b : store.defaults().blueprints) {
    if (b.id == id) return member_from_blueprint(b, std::move(instance));
  }
  // This marks the test as failed but does not leave the function, which has a value to return;
  // the caller goes on with an empty member.
  ADD_FAILURE() << "no built-in agent " << id;
  return {};
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::vector<std::string> numbered(std::string_view prefix, int n) {
  std::vector<std::string> out;
  // Padding to two digits makes text order equal number order up to 99. From 100 on that no longer
  // holds ("t100" sorts before "t11"), so a test that relies on sorting must stay below that.
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix) + (i < 10 ? "0" : "") + std::to_string(i));
  return out;
}

class TeamOps : public ::testing::Test {
 protected:
  // Members are built in this order, and each one needs the one before: the folder, the path in
  // it, then the store on that path. GoogleTest makes a new fixture for every test, so no test
  // sees another's file.
  TempDir dir;
  fs::path file = dir / "teams.json";
  std::shared_ptr<TeamStore> store = load_from(file);

  // This is a snapshot: a value taken before a call can be compared with the store after it.
  Stored stored() const { return store->copy(); }
  // Fills the record directly, as a hand-edited file would.
  void fill(const std::function<void(Stored&)>& f) {
    // The callback skips the checks of save_agent and save_team, so it can set up full lists or
    // odd assignments quickly. A failed ASSERT here returns from fill only; the calling test would
    // run on.
    ASSERT_TRUE(store->change([&](Stored& s) -> Status<std::string> {
      f(s);
      return Ok{};
    }));
  }
};

// Each row starts from the same plain agent. The edit makes what is sent, and the second function
// turns that into what must be stored, so an empty one says that nothing is cleaned. Rows with a
// message have no second function, and the loop moves on before it would be called.
TEST_F(TeamOps, SaveAgentCleansNameAndToolsOnly) {
  const std::string letters70(70, 'n');
  const struct {
    const char* name;
    std::function<void(Blueprint&)> edit;
    std::optional<std::string> message;
    std::function<void(Blueprint&)> stored;  // the expected agent from the sent one
  } cases[] = {
      {"built-in id", [](Blueprint& b) { b.id = "coder"; }, kBadAgentId, nullptr},
      {"id with a space", [](Blueprint& b) { b.id = "my agent"; }, kBadAgentId, nullptr},
      {"empty id", [](Blueprint& b) { b.id = ""; }, kBadAgentId, nullptr},
      {"id of 65 bytes", [](Blueprint& b) { b.id = std::string(65, 'a'); }, kBadAgentId, nullptr},
      {"id of 64 bytes", [](Blueprint& b) { b.id = std::string(64, 'a'); }, std::nullopt, [](Blueprint&) {}},
      {"blank name", [](Blueprint& b) { b.name = " \t\u3000"; }, "Give the agent a name.", nullptr},
      {"name of 70 letters in blanks", [&](Blueprint& b) { b.name = "  " + letters70 + "\n"; }, std::nullopt,
       [](Blueprint& b) { b.name = std::string(60, 'n'); }},
      {"name cut by characters, not bytes", [](Blueprint& b) { b.name = repeat("\u00e9", 61); }, std::nullopt,
       [](Blueprint& b) { b.name = repeat("\u00e9", 60); }},
      {"prompt of 20,000 bytes", [](Blueprint& b) { b.system_prompt = std::string(20'000, 'p'); }, std::nullopt,
       [](Blueprint&) {}},
      {"prompt of 20,001 bytes, the last a blank",
       [](Blueprint& b) { b.system_prompt = std::string(20'000, 'p') + " "; }, "The instructions are too long.",
       nullptr},
      {"five tools",
       [](Blueprint& b) {
         // Trimming gives b, a, an empty name, b and a; the empty one goes, repeats merge and the
         // rest is sorted, which leaves a and b.
         b.allowed_tools = {" b ", "a", "", "b", "a"};
       },
       std::nullopt,
       [](Blueprint& b) {
         b.allowed_tools = {"a", "b"};
       }},
      {"45 tools",
       [](Blueprint& b) {
         // Sent as t44 down to t00, yet t00 to t39 must remain. The sort therefore has to come
         // before the cut to 40; cutting first would keep t44 to t05.
         b.allowed_tools = numbered("t", 45);
         std::reverse(b.allowed_tools.begin(), b.allowed_tools.end());
       },
       std::nullopt, [](Blueprint& b) { b.allowed_tools = numbered("t", 40); }},
      {"tool cut to 64 characters",
       [](Blueprint& b) {
         // The two names differ as sent and become equal only once the first is cut to 64, so
         // repeats must be removed after the cut.
         b.allowed_tools = {std::string(70, 'x'), std::string(64, 'x')};
       },
       std::nullopt, [](Blueprint& b) { b.allowed_tools = {std::string(64, 'x')}; }},
      {"other fields kept as sent",
       [](Blueprint& b) {
         // None of these values is trimmed, checked or filled in, not even a colour that is no
         // colour or an empty icon.
         b.color = "  not a colour  ";
         b.icon = "";
         b.agent_class = " Supervisor ";
         b.enable_small_talk = false;
       },
       std::nullopt, [](Blueprint&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blueprint sent = agent("scout");
    c.edit(sent);
    auto saved = save_agent(*store, sent);
    if (c.message) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), *c.message);
      // A refusal must leave neither an agent in memory nor a file on disk. This can be checked in
      // every refused row only because each accepted row cleans up after itself.
      EXPECT_TRUE(stored().custom_agents.empty());
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    ASSERT_TRUE(saved) << saved.error();
    Blueprint expected = sent;
    c.stored(expected);
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(stored().custom_agents, std::vector<Blueprint>{expected});
    // A second store reads the file afresh, which shows that the cleaned agent was written and not
    // just kept in memory.
    EXPECT_EQ(load_from(file)->copy().custom_agents, std::vector<Blueprint>{expected});
    // Both steps are needed before the next row: the delete empties the list, and the file, which
    // outlives the delete, has to go as well. The delete comes first because it may write the
    // file.
    ASSERT_TRUE(delete_agent(*store, sent.id));
    fs::remove(file);
  }
}

TEST_F(TeamOps, AgentLimitRefusesOnlyNewIds) {
  fill([](Stored& s) {
    // The ids run from a00 to a199 in the order they are added, so the number in an id is also its
    // index.
    for (const std::string& id : numbered("a", 200)) s.custom_agents.push_back(agent(id));
  });
  Blueprint again = agent("a57");
  again.name = "Renamed";
  ASSERT_TRUE(save_agent(*store, again));
  // With the list full, saving a known id still works and replaces the agent where it stands, at
  // index 57, instead of moving it to the end.
  EXPECT_EQ(stored().custom_agents[57].name, "Renamed");
  auto refused = save_agent(*store, agent("fresh"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "You can keep up to 200 agents.");
  EXPECT_EQ(stored().custom_agents.size(), 200u);
}

TEST_F(TeamOps, DeleteAgent) {
  ASSERT_TRUE(save_agent(*store, agent("scout")));
  ASSERT_TRUE(save_agent(*store, agent("other")));
  Member from_scout = member_from_blueprint(agent("scout"), "inst_s");
  auto team = save_team(*store, "t", "T", {from_scout});
  ASSERT_TRUE(team);
  // Index 1, because the team was sent without a supervisor and the save put one at index 0.
  EXPECT_FALSE(team->members[1].is_modified);

  auto builtin = delete_agent(*store, "coder");
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error(), "Built-in agents cannot be removed.");
  // The bytes are taken just before the refused call, so the comparison below shows that deleting
  // an unknown agent does not change the file.
  const std::string before = slurp(file);
  auto missing = delete_agent(*store, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This agent does not exist.");
  EXPECT_EQ(slurp(file), before);

  ASSERT_TRUE(delete_agent(*store, "scout"));
  Stored after = stored();
  ASSERT_EQ(after.custom_agents.size(), 1u);
  EXPECT_EQ(after.custom_agents[0].id, "other");
  // The team keeps its copy; saved again, the member no longer has an agent.
  EXPECT_EQ(after.teams, std::vector<Team>{*team});
  // Deleting the agent left the flag in the saved team alone. It is worked out on a save, and now
  // there is no agent left to compare with, so the same member counts as modified.
  auto resaved = save_team(*store, "t", "T", after.teams[0].members);
  ASSERT_TRUE(resaved);
  EXPECT_EQ(resaved->members[1].blueprint_id, "scout");
  EXPECT_TRUE(resaved->members[1].is_modified);
}

// Every row is refused, so the store stays empty and no file appears; the rows need no clean-up
// between them. The row with a blank name and no members also fixes the order of the checks, as
// the name is what gets reported.
TEST_F(TeamOps, SaveTeamRefusals) {
  Member coder = builtin_member(*store, "coder", "inst_c");
  const struct {
    const char* name;
    std::string id;
    std::string team_name;
    std::vector<Member> members;
    std::string message;
  } cases[] = {
      {"id with a dot", "a.b", "T", {coder}, "Invalid team id."},
      {"empty id", "", "T", {coder}, "Invalid team id."},
      {"blank name, members not looked at", "t", "  ", {}, "Give the team a name."},
      {"no members", "t", "T", {}, "A team needs at least one agent."},
      {"26 members", "t", "T", std::vector<Member>(26, coder), "A team can have at most 25 agents."},
      {"a member without a name",
       "t",
       "T",
       {coder,
        [&] {
          Member m = coder;
          // A no-break space alone counts as a blank name, so trimming must know more than the
          // ASCII blanks.
          m.name = "\u00a0";
          return m;
        }()},
       "Every agent needs a name."},
      {"a member's prompt too long",
       "t",
       "T",
       {[&] {
         Member m = coder;
         // The message uses the trimmed name, "Quilla", while the prompt is one byte over the
         // 20,000 that are allowed.
         m.name = "  Quilla ";
         m.system_prompt = std::string(20'001, 'p');
         return m;
       }()},
       "Quilla's instructions are too long."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_team(*store, c.id, c.team_name, c.members);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.message);
    EXPECT_TRUE(stored().teams.empty());
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(TeamOps, SaveTeamPicksOneSupervisorFirst) {
  Member ceo = builtin_member(*store, "orchestrator", "boss");
  Member coder = builtin_member(*store, "coder", "inst_c");
  Member other_ceo = ceo;
  other_ceo.instance_id = "boss2";
  // Three members go in and two come out: the first supervisor in the list moves to the front, the
  // second is dropped, and the coder follows.
  auto two = save_team(*store, "t", "T", {coder, ceo, other_ceo});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->members.size(), 2u);
  EXPECT_EQ(two->members[0].instance_id, "boss");
  EXPECT_EQ(two->members[1].instance_id, "inst_c");

  std::vector<Member> none;
  // With 25 members sent and one supervisor added, the team holds 26. The limit of 25 is thus on
  // what is sent, and a full team without a supervisor is still accepted.
  for (int i = 0; i < 25; ++i) none.push_back(builtin_member(*store, "coder", "c" + std::to_string(i)));
  auto added = save_team(*store, "u", "U", none);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->members.size(), 26u);
  const Member& supervisor = added->members[0];
  EXPECT_TRUE(std::regex_match(supervisor.instance_id, std::regex("supervisor_[0-9a-f]{10}")))
      << supervisor.instance_id;
  EXPECT_EQ(supervisor.blueprint_id, "orchestrator");
  EXPECT_FALSE(supervisor.is_modified);
  EXPECT_EQ(added->members[1].instance_id, "c0");

  // Without a built-in supervisor (a custom one does not count).
  Defaults d = builtin_defaults();
  // The supervisor is the first built-in agent, so this leaves the defaults without one. A change
  // in the order of the built-in agents would make this line remove the wrong one.
  d.blueprints.erase(d.blueprints.begin());
  TeamStore bare(dir / "bare.json", d);
  ASSERT_TRUE(save_agent(bare, [] {
    Blueprint b = agent("boss");
    b.agent_class = "Supervisor";
    return b;
  }()));
  // The coder is no supervisor, so the save has to find one to add and fails, although the custom
  // agent saved above has the class Supervisor.
  auto refused = save_team(bare, "t", "T", {coder});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No supervisor agent is available.");
}

// An id is kept if it is well formed and not yet taken. Of the eight sent, the second "same", the
// empty one, the one with a dot, the one of 65 bytes and the repeat of the supervisor's id get new
// ones; members keep their places, so the test can check by index.
TEST_F(TeamOps, SaveTeamMakesInstanceIdsUnique) {
  Member ceo = builtin_member(*store, "orchestrator", "supervisor_starter");
  auto with_id = [&](std::string id) { return builtin_member(*store, "tasker", std::move(id)); };
  auto saved = save_team(*store, "t", "T",
                         {ceo, with_id("same"), with_id("same"), with_id(""), with_id("a.b"),
                          with_id(std::string(65, 'i')), with_id("supervisor_starter"), with_id("Keep-this_1")});
  ASSERT_TRUE(saved);
  std::vector<std::string> ids;
  for (const Member& m : saved->members) ids.push_back(m.instance_id);
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids[0], "supervisor_starter");
  EXPECT_EQ(ids[1], "same");
  const std::regex fresh("inst_[0-9a-f]{10}");
  for (int i : {2, 3, 4, 5, 6}) EXPECT_TRUE(std::regex_match(ids[i], fresh)) << ids[i];
  EXPECT_EQ(ids[7], "Keep-this_1");
  // Sorting puts equal ids next to each other for the search below. It loses the members' order,
  // so it has to come after the checks by index.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(TeamOps, SaveTeamSetsIsModifiedAgainstTheAgent) {
  // The last two rows copy this agent into a member; without it in the store they would count as
  // members of an unknown agent.
  ASSERT_TRUE(save_agent(*store, agent("scout")));
  Member coder = builtin_member(*store, "coder", "inst_c");
  const struct {
    // The flag that is sent has no effect. The member is compared after cleaning, so blanks around
    // the name, the order of tools and a repeated tool make no difference, while one blank added
    // to the prompt does. Small talk is left out of the comparison but kept as sent.
    const char* name;
    std::function<void(Member&)> edit;
    bool modified;
  } cases[] = {
      {"equal, sent as modified", [](Member& m) { m.is_modified = true; }, false},
      {"tools reordered", [](Member& m) { std::reverse(m.allowed_tools.begin(), m.allowed_tools.end()); }, false},
      {"small talk differs", [](Member& m) { m.enable_small_talk = std::nullopt; }, false},
      {"name in blanks", [](Member& m) { m.name = "  " + m.name + "  "; }, false},
      {"colour changed", [](Member& m) { m.color = "#000000"; }, true},
      {"a tool dropped", [](Member& m) { m.allowed_tools.pop_back(); }, true},
      {"a tool repeated, cleaned away", [](Member& m) { m.allowed_tools.push_back(m.allowed_tools[0]); }, false},
      {"prompt changed", [](Member& m) { m.system_prompt += " "; }, true},
      {"unknown agent", [](Member& m) { m.blueprint_id = "gone"; }, true},
      {"custom agent, equal", [](Member& m) { m = member_from_blueprint(agent("scout"), "inst_c"); }, false},
      {"custom agent, icon changed",
       [](Member& m) {
         m = member_from_blueprint(agent("scout"), "inst_c");
         m.icon = "Code";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Member m = coder;
    c.edit(m);
    // The team id is the same for every row, so each save replaces the last team and the rows do
    // not add up.
    auto saved = save_team(*store, "t", "T", {m});
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->members.size(), 2u);
    EXPECT_EQ(saved->members[1].is_modified, c.modified);
    EXPECT_EQ(saved->members[1].enable_small_talk, m.enable_small_talk);
  }
}

TEST_F(TeamOps, TeamLimitAndReplacing) {
  Member coder = builtin_member(*store, "coder", "inst_c");
  fill([&](Stored& s) {
    // These teams have no supervisor, which save_team would have added; only a direct fill leaves
    // them so. The time 5 is far in the past, so a newer one shows that the save set it.
    for (const std::string& id : numbered("t", 100)) s.teams.push_back(Team{id, "Old", {coder}, 5});
  });
  auto replaced = save_team(*store, "t42", "  New name ", {coder});
  ASSERT_TRUE(replaced);
  Stored s = stored();
  ASSERT_EQ(s.teams.size(), 100u);
  // The team is replaced at its old index, and what the call returns is exactly what is stored.
  EXPECT_EQ(s.teams[42], *replaced);
  EXPECT_EQ(replaced->name, "New name");
  EXPECT_GT(replaced->updated_at, 5u);
  auto refused = save_team(*store, "fresh", "F", {coder});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "You can keep up to 100 teams.");
  // The whole record is compared, so a refusal that dropped or changed another team would show
  // too.
  EXPECT_EQ(stored(), s);
}

TEST_F(TeamOps, StarterTeamSavedDeletedAndAssigned) {
  // A hand-edited file may assign the starter team explicitly.
  fill([](Stored& s) { s.assignments = {{"quodex", "starter"}}; });
  // The id "starter" is the exception to the rule that deleting a team which is not stored is
  // refused.
  auto builtin_gone = delete_team(*store, "starter");
  ASSERT_TRUE(builtin_gone);  // nothing stored, still done and written
  EXPECT_TRUE(fs::exists(file));

  Team built = starter_team(*store);
  auto saved = save_team(*store, "starter", "Mine", built.members);
  ASSERT_TRUE(saved);
  // The saved team stands in for the built one under the same id, so the list has one entry and
  // not two.
  std::vector<Team> listed = store->read([&](const Stored& st) { return teams_with_starter(*store, st.teams); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Mine");

  ASSERT_TRUE(delete_team(*store, "starter"));
  listed = store->read([&](const Stored& st) { return teams_with_starter(*store, st.teams); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], built);
  // The assignment has outlived both deletes. For another team it would have gone with the team,
  // but "starter" still names a team after its saved copy is deleted.
  EXPECT_EQ(stored().assignments, (Assignments{{"quodex", "starter"}}));
}

TEST_F(TeamOps, DeleteTeamTakesItsAssignments) {
  Member coder = builtin_member(*store, "coder", "inst_c");
  ASSERT_TRUE(save_team(*store, "a", "A", {coder}));
  ASSERT_TRUE(save_team(*store, "b", "B", {coder}));
  ASSERT_TRUE(assign_team(*store, "quodex", "a"));
  ASSERT_TRUE(assign_team(*store, "shellet", "a"));
  ASSERT_TRUE(assign_team(*store, "nimbrel", "b"));

  const std::string before = slurp(file);
  auto missing = delete_team(*store, "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This team does not exist.");
  EXPECT_EQ(slurp(file), before);

  // Both apps that used the deleted team lose their assignment in the same call, and the app on
  // team b keeps its own.
  ASSERT_TRUE(delete_team(*store, "a"));
  Stored s = stored();
  ASSERT_EQ(s.teams.size(), 1u);
  EXPECT_EQ(s.teams[0].id, "b");
  EXPECT_EQ(s.assignments, (Assignments{{"nimbrel", "b"}}));
  Stored on_disk = s;
  on_disk.format = 1;  // memory keeps the format it read; every write stores 1
  EXPECT_EQ(load_from(file)->copy(), on_disk);
}

TEST_F(TeamOps, AssignTeam) {
  ASSERT_TRUE(save_team(*store, "a", "A", {builtin_member(*store, "coder", "inst_c")}));
  const struct {
    const char* app;
    const char* team;
    std::optional<std::string> message;
    // All steps run on one store, so each row lists the assignments left by every step up to it.
    // Choosing the starter team removes the app's entry instead of storing one, and doing so twice
    // is no error. "A" is refused because teams are found by id, not by name.
    Assignments after;
  } steps[] = {
      {"Hub", "a", "Invalid app.", {}},
      {"", "a", "Invalid app.", {}},
      {"quodex", "nope", "This team does not exist.", {}},
      {"quodex", "A", "This team does not exist.", {}},
      {"quodex", "a", std::nullopt, {{"quodex", "a"}}},
      {"my-app-2", "a", std::nullopt, {{"my-app-2", "a"}, {"quodex", "a"}}},
      {"quodex", "starter", std::nullopt, {{"my-app-2", "a"}}},
      {"quodex", "starter", std::nullopt, {{"my-app-2", "a"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.app) + " -> " + step.team);
    // Without this, the file left by the setup or by the step before would hide whether this step
    // wrote anything.
    fs::remove(file);
    auto outcome = assign_team(*store, step.app, step.team);
    if (step.message) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *step.message);
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_TRUE(outcome);
      EXPECT_TRUE(fs::exists(file));  // written even when nothing changed
    }
    EXPECT_EQ(stored().assignments, step.after);
  }
}

}  // namespace
}  // namespace tessivar::teams
