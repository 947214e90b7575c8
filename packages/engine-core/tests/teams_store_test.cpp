// The team store's file: what each teams.json loads as, the exact bytes of
// the next save, a bad file kept aside, a failed write undone; and the
// built-in agents and starter team.
#include "teams/store.hpp"

#include "support/temp_dir.hpp"
#include "teams/operations.hpp"

#include <gtest/gtest.h>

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

// These are exact bytes: the order of the keys, two blanks of indent, empty lists on one line and
// no line break at the end.
constexpr const char* kEmptySave = R"({
  "format": 1,
  "customAgents": [],
  "teams": [],
  "assignments": {},
  "imported": []
})";

// A change that leaves the record as it is, so the save shows what was loaded.
void save_unchanged(TeamStore& store) { ASSERT_TRUE(assign_team(store, "probe", "starter")); }

// The second agent field is the same for every id, so tests that save several agents tell them
// apart by id alone.
Blueprint plain_agent(std::string id) {
  return Blueprint{std::move(id), "Scout", "Look around.", {"read_file"}, "#123456", "Search", "Scout", std::nullopt};
}

// A template, because the operations return different result types. A success gives nullopt, so a
// change that works when it should fail shows up as a mismatch with the expected message.
template <class R>
std::optional<std::string> message_of(const R& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

TEST(TeamsFile, LoadsEachFileAndSavesItBack) {
  // The values stand in the order of the struct's fields. The last two, false and unset, are what
  // a member loads as when its isModified and enableSmallTalk are absent.
  const Member member{"inst_x",  "coder", "Coder",     "Do.", {"read_file"},
                      "#3b82f6", "Code",  "Developer", false, std::nullopt};
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    // A file that cannot be used loads as an empty record as a whole; no part of it is rescued.
    // Unknown keys are skipped, a missing updatedAt becomes 0, and a record may also be an array
    // with its values in field order, where those left off at the end take their defaults.
    Stored loaded;
    // The save need not repeat what was read. Format 7 is written as 1, the extra key is gone, and
    // imports z, a, z become a, z. Of two entries for one app id the last wins, so "quodex" ends
    // up with "b", and an assignment to a missing team is kept.
    std::string saved;
    // A missing file is not a bad one, but an empty one is. A repeated "teams" key also spoils the
    // file, unlike a repeated app id inside assignments. The number 4294967296 is 2^32, one more
    // than 32 unsigned bits can hold.
    bool bad;  // set aside as teams.json.bad before the save
  } cases[] = {
      {"missing", std::nullopt, {}, kEmptySave, false},
      {"empty", "", {}, kEmptySave, true},
      {"bom", "\xEF\xBB\xBF{\"format\":1}", {}, kEmptySave, true},
      {"agent without its fields", R"({"customAgents": [{"id": "x"}]})", {}, kEmptySave, true},
      {"trailing text", R"({"format": 1} x)", {}, kEmptySave, true},
      {"teams twice", R"({"teams": [], "teams": []})", {}, kEmptySave, true},
      {"format out of range", R"({"format": 4294967296})", {}, kEmptySave, true},
      {"format 7 and an unknown key", R"({"format": 7, "extra": {"a": [1, {"b": null}]}, "imported": ["quodex"]})",
       Stored{.format = 7, .imported = {"quodex"}},
       R"({
  "format": 1,
  "customAgents": [],
  "teams": [],
  "assignments": {},
  "imported": [
    "quodex"
  ]
})",
       false},
      {"repeated app ids and imports, an assignment to a missing team",
       R"({"assignments": {"quodex": "a", "shellet": "gone", "quodex": "b"}, "imported": ["z", "a", "z"]})",
       Stored{.assignments = {{"quodex", "b"}, {"shellet", "gone"}}, .imported = {"a", "z"}},
       R"({
  "format": 1,
  "customAgents": [],
  "teams": [],
  "assignments": {
    "quodex": "b",
    "shellet": "gone"
  },
  "imported": [
    "a",
    "z"
  ]
})",
       false},
      {"agent with enableSmallTalk null",
       R"({"customAgents": [{"id": "a", "name": "Ärzte", "systemPrompt": "x\ny", "allowedTools": [],
           "color": "#fff", "icon": "Code", "agentClass": "Dev", "enableSmallTalk": null}]})",
       Stored{.custom_agents = {{"a", "Ärzte", "x\ny", {}, "#fff", "Code", "Dev", std::nullopt}}},
       R"({
  "format": 1,
  "customAgents": [
    {
      "id": "a",
      "name": "Ärzte",
      "systemPrompt": "x\ny",
      "allowedTools": [],
      "color": "#fff",
      "icon": "Code",
      "agentClass": "Dev"
    }
  ],
  "teams": [],
  "assignments": {},
  "imported": []
})",
       false},
      {"team without updatedAt, member without isModified",
       R"({"teams": [{"id": "t", "name": "T", "members": [{"instanceId": "inst_x", "blueprintId": "coder",
           "name": "Coder", "systemPrompt": "Do.", "allowedTools": ["read_file"], "color": "#3b82f6",
           "icon": "Code", "agentClass": "Developer"}]}]})",
       Stored{.teams = {{"t", "T", {member}, 0}}},
       R"({
  "format": 1,
  "customAgents": [],
  "teams": [
    {
      "id": "t",
      "name": "T",
      "members": [
        {
          "instanceId": "inst_x",
          "blueprintId": "coder",
          "name": "Coder",
          "systemPrompt": "Do.",
          "allowedTools": [
            "read_file"
          ],
          "color": "#3b82f6",
          "icon": "Code",
          "agentClass": "Developer",
          "isModified": false
        }
      ],
      "updatedAt": 0
    }
  ],
  "assignments": {},
  "imported": []
})",
       false},
      {"top-level array of two", R"([3, [["s", "S", "p", ["t"], "#000", "Crown", "Supervisor", true]]])",
       Stored{.format = 3, .custom_agents = {{"s", "S", "p", {"t"}, "#000", "Crown", "Supervisor", true}}},
       R"({
  "format": 1,
  "customAgents": [
    {
      "id": "s",
      "name": "S",
      "systemPrompt": "p",
      "allowedTools": [
        "t"
      ],
      "color": "#000",
      "icon": "Crown",
      "agentClass": "Supervisor",
      "enableSmallTalk": true
    }
  ],
  "teams": [],
  "assignments": {},
  "imported": []
})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir / "teams.json";
    if (c.file) put(file, *c.file);
    auto store = load_from(file);
    // The record in memory keeps the format it read, 7 or 3 in two of the rows; only the written
    // file goes back to 1.
    EXPECT_EQ(store->copy(), c.loaded);
    // For the row without a file this expects an empty text, which is how the helper reads a path
    // that is not there.
    EXPECT_EQ(slurp(file), c.file.value_or(""));  // loading writes nothing
    // Nothing is set aside or rewritten until a change is saved, so this call is what makes the
    // checks below meaningful. It works as a neutral change because giving an app the starter team
    // only removes its entry, and "probe" has none.
    save_unchanged(*store);
    EXPECT_EQ(slurp(file), c.saved);
    EXPECT_EQ(fs::exists(dir / "teams.json.bad"), c.bad);
    // The bad file is kept byte for byte, so a user can still repair it by hand.
    if (c.bad) EXPECT_EQ(slurp(dir / "teams.json.bad"), *c.file);
    EXPECT_FALSE(fs::exists(dir / "teams.json.tmp"));
  }
}

TEST(TeamsFile, SetsABadFileAsideOnlyOnce) {
  TempDir dir;
  put(dir / "teams.json", "not json");
  auto store = load_from(dir / "teams.json");
  ASSERT_TRUE(save_agent(*store, plain_agent("one")));
  // The second save finds a good teams.json, written by the first. Were that one set aside as
  // well, it would replace the user's original text in teams.json.bad.
  ASSERT_TRUE(save_agent(*store, plain_agent("two")));
  EXPECT_EQ(slurp(dir / "teams.json.bad"), "not json");
  // A restart reads what the saves wrote.
  EXPECT_EQ(load_from(dir / "teams.json")->copy().custom_agents.size(), 2u);
}

// Tests run as root, so a mode alone does not make a write fail: a folder
// where the file must go, or a file where its folder must go, does.
TEST(TeamsFile, AFailedWriteUndoesTheChange) {
  // The two rows fail at different stages, and their messages differ: the failed rename has the
  // "Could not save teams" prefix, while the failure over the parent folder gives the bare system
  // message.
  const struct {
    const char* name;
    const char* file;     // below the temp folder
    const char* blocker;  // put there after the first saves
    bool blocker_is_folder;
    std::string message;
  } cases[] = {
      {"rename onto a folder", "teams.json", "teams.json", true, "Could not save teams: Is a directory (os error 21)"},
      {"parent is a file", "home/teams.json", "home", false, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // In the second row the folder "home" does not exist yet; the first save has to create it.
    auto store = load_from(dir / c.file);
    ASSERT_TRUE(save_agent(*store, plain_agent("kept")));
    // The team and the agent give the changes below something to replace, delete and assign.
    // Without them those calls would be refused for that reason and never reach the write.
    ASSERT_TRUE(save_team(*store, "old", "Old", {member_from_blueprint(plain_agent("kept"), "inst_a")}));
    const Stored before = store->copy();
    // In the second row this removes the whole "home" folder with the saved file in it. The store
    // goes on from its memory, which is what the test compares.
    fs::remove_all(dir / c.blocker);
    // The file inside keeps the folder from being empty and serves as a mark: if it is still there
    // after the failed writes, the folder was not replaced.
    if (c.blocker_is_folder) put(dir / c.blocker / "inside", "x");
    else put(dir / c.blocker, "x");

    // The calls are only stored here and run in the loop below, one after another on the same
    // store. The order tests the undoing too: assigning "old" comes after its failed delete and
    // gets the write error only if the team is back.
    const std::pair<const char*, std::function<std::optional<std::string>()>> changes[] = {
        {"save agent", [&] { return message_of(save_agent(*store, plain_agent("new"))); }},
        {"delete agent", [&] { return message_of(delete_agent(*store, "kept")); }},
        {"save team", [&] { return message_of(save_team(*store, "old", "New", before.teams[0].members)); }},
        {"delete team", [&] { return message_of(delete_team(*store, "old")); }},
        {"assign team", [&] { return message_of(assign_team(*store, "shellet", "old")); }},
    };
    // EXPECT rather than ASSERT, so one wrong message does not stop the changes after it from
    // being tried.
    for (const auto& [op, run] : changes) EXPECT_EQ(run(), c.message) << op;
    EXPECT_EQ(store->copy(), before);
    if (c.blocker_is_folder) EXPECT_EQ(slurp(dir / c.blocker / "inside"), "x");
    else EXPECT_EQ(slurp(dir / c.blocker), "x");
    // In the first row the failure comes at the rename, when the new text is already in the temp
    // file, so that file has to be cleared away.
    EXPECT_FALSE(fs::exists(dir / "teams.json.tmp"));
  }
}

TEST(TeamsFile, ShortIds) {
  const std::regex form("inst_[0-9a-f]{10}");
  std::string a = short_id("inst");
  std::string b = short_id("inst");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // Ten hex digits give 16^10 values, about 1.1 trillion, so two ids in a row should not be equal
  // by chance.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(short_id("supervisor"), std::regex("supervisor_[0-9a-f]{10}")));
}

// ---- the built-in document -------------------------------------------------------

TEST(BuiltinTeams, TheEightAgents) {
  const struct {
    const char* id;
    const char* name;
    const char* agent_class;
    const char* color;
    const char* icon;
    // Vectors are compared in order, so moving a tool within an agent's list fails the test just
    // as removing one does.
    std::vector<std::string> tools;
    const char* prompt_start;
  } expected[] = {
      {"orchestrator",
       "CEO",
       "Supervisor",
       "#eab308",
       "Crown",
       {"create_artifact", "edit_artifact", "read_file", "list_dir", "handoff_to_agent"},
       "You are the team supervisor and software architect. Understand the user goal,"},
      {"business_analyst",
       "Quilla",
       "Business Analyst",
       "#06b6d4",
       "Briefcase",
       {"create_file", "edit_file", "create_directory", "read_file", "list_dir", "handoff_to_agent"},
       "You are a business analyst and software architect. Read existing requirements"},
      {"tasker",
       "Brisko",
       "Tasker",
       "#f59e0b",
       "ClipboardList",
       {"create_artifact", "edit_artifact", "read_file", "list_dir", "handoff_to_agent"},
       "You are the task planner. Turn the approved requirements"},
      {"coder",
       "Coder",
       "Developer",
       "#3b82f6",
       "Code",
       {"create_file", "edit_file", "create_directory", "execute_command", "stop_process", "read_file", "list_dir",
        "search_files", "handoff_to_agent"},
       "You are a senior software developer. Read relevant files,"},
      {"ui_expert",
       "UI Expert",
       "Designer",
       "#ec4899",
       "Palette",
       {"create_file", "edit_file", "create_directory", "read_file", "list_dir", "handoff_to_agent"},
       "You are a UI and UX engineer. Inspect the existing interface"},
      {"devops",
       "DevOps",
       "DevOps",
       "#f97316",
       "Terminal",
       {"execute_command", "stop_process", "read_file", "list_dir", "handoff_to_agent"},
       "You are a DevOps engineer. Inspect project scripts"},
      {"qa_tester",
       "QA Tester",
       "QA",
       "#14b8a6",
       "CheckCircle",
       {"execute_command", "stop_process", "read_file", "list_dir", "handoff_to_agent"},
       "You are a QA engineer. Select checks"},
      {"reviewer",
       "Code Reviewer",
       "Reviewer",
       "#10b981",
       "Search",
       {"read_file", "list_dir", "handoff_to_agent"},
       "You are a code reviewer. Inspect changes"},
  };
  Defaults d = builtin_defaults();
  // ASSERT, because the loop below reads both lists by the same index and would run past the end
  // of the table if there were more agents than rows.
  ASSERT_EQ(d.blueprints.size(), std::size(expected));
  for (std::size_t i = 0; i < d.blueprints.size(); ++i) {
    const Blueprint& b = d.blueprints[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(b.id, e.id);
    EXPECT_EQ(b.name, e.name);
    EXPECT_EQ(b.agent_class, e.agent_class);
    EXPECT_EQ(b.color, e.color);
    EXPECT_EQ(b.icon, e.icon);
    EXPECT_EQ(b.allowed_tools, e.tools);
    // A search backwards from position 0 can match only at the start, so a result of 0 means that
    // the prompt begins with this text. Any other prompt gives npos.
    EXPECT_EQ(b.system_prompt.rfind(e.prompt_start, 0), 0u) << b.system_prompt;
    // The field is an optional, and an unset one is not equal to true, so each agent must have the
    // value set.
    EXPECT_EQ(b.enable_small_talk, true);
  }
  // The one with characters a JSON text could mangle.
  EXPECT_EQ(d.blueprints[5].system_prompt,
            "You are a DevOps engineer. Inspect project scripts and dependencies before installing, building, "
            "testing, or configuring services. Use the exact shell documented by the execution environment. Run "
            "one command per tool call with explicit cwd; never chain with && or ||. Inspect failures before "
            "changing the approach, and never repeat an unchanged failed command. Report observed results.");
  // The order matters as well as the ids, since the starter team's members follow it.
  EXPECT_EQ(d.starter, (std::vector<std::string>{"orchestrator", "business_analyst", "tasker", "coder"}));
}

TEST(BuiltinTeams, StarterTeamIsBuiltFromTheDocumentEachTime) {
  TempDir dir;
  // A hand-edited file may hold a custom agent with a starter id: the
  // built-in agent still makes the member.
  put(dir / "teams.json", R"({"customAgents": [["coder", "Mine", "p", [], "#000", "Code", "Developer"]]})");
  auto store = load_from(dir / "teams.json");
  // If the custom coder had not loaded, the checks below would pass without proving that it is
  // passed over.
  ASSERT_EQ(store->copy().custom_agents.size(), 1u);
  Team starter = starter_team(*store);
  EXPECT_EQ(starter.id, "starter");
  EXPECT_EQ(starter.name, "Starter team");
  // A fixed time of 0 and fixed instance ids, in place of a clock and random ids, are what let two
  // builds of the team compare equal further down.
  EXPECT_EQ(starter.updated_at, 0u);
  std::vector<std::string> instances, blueprints, names;
  for (const Member& m : starter.members) {
    instances.push_back(m.instance_id);
    blueprints.push_back(m.blueprint_id);
    names.push_back(m.name);
    EXPECT_FALSE(m.is_modified);
    EXPECT_EQ(m.enable_small_talk, true);
  }
  EXPECT_EQ(instances,
            (std::vector<std::string>{"supervisor_starter", "inst_business_analyst", "inst_tasker", "inst_coder"}));
  EXPECT_EQ(blueprints, (std::vector<std::string>{"orchestrator", "business_analyst", "tasker", "coder"}));
  EXPECT_EQ(names, (std::vector<std::string>{"CEO", "Quilla", "Brisko", "Coder"}));
  // Index 3 is the coder both in the starter team and among the built-in agents. The custom
  // coder's prompt is "p", so a member made from it would differ here.
  EXPECT_EQ(starter.members[3].system_prompt, store->defaults().blueprints[3].system_prompt);
  EXPECT_EQ(starter_team(*store), starter);
  EXPECT_EQ(builtin_defaults(), store->defaults());
}

TEST(BuiltinTeams, StarterIdsWithoutAnAgentAreSkipped) {
  TempDir dir;
  Defaults d = builtin_defaults();
  // One unknown id, and the supervisor last instead of first, to show that the list alone decides
  // who is in the team and in what order.
  d.starter = {"nobody", "tasker", "orchestrator"};
  TeamStore store(dir / "teams.json", d);
  Team starter = starter_team(store);
  ASSERT_EQ(starter.members.size(), 2u);
  EXPECT_EQ(starter.members[0].instance_id, "inst_tasker");
  // The supervisor stays where the list has it; it is save_team that moves one to the front. The
  // special instance id goes with the agent, not with the first place.
  EXPECT_EQ(starter.members[1].instance_id, "supervisor_starter");
  d.blueprints.clear();
  // With no agents at all, every id is skipped and the result is a team without members, not an
  // error. The temporary store lives until the end of the whole expression, so reading the members
  // here is valid.
  EXPECT_TRUE(starter_team(TeamStore(dir / "teams.json", d)).members.empty());
}

}  // namespace
}  // namespace tessivar::teams
