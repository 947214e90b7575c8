/*
 * Saves, deletes and assigns teams and agents, building every change on the same cleaning and
 * checking helpers. A change refuses bad arguments first, then hands the store a callback that
 * edits the record and returns either the result or a sentence for the user. Member lists go
 * through check_members, which cleans each member, compares it with its agent and lets
 * with_supervisor settle the order. The callbacks test for refusal before they touch the record,
 * so a refused change leaves the lists as they were. The starter team is built from the defaults,
 * and an app without an assignment entry stands for it.
 */
#include "teams/operations.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "clients/clients.hpp"

#include <algorithm>
#include <set>

namespace tessivar::teams {

namespace {

// The limits; texts in characters unless named bytes.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxNameChars = 60;
constexpr std::size_t kMaxPromptBytes = 20'000;
constexpr std::size_t kMaxToolChars = 64;
constexpr std::size_t kMaxTools = 40;
constexpr std::size_t kMaxClassChars = 40;
constexpr std::size_t kMaxColorChars = 16;
constexpr std::size_t kMaxIconChars = 40;
// The refusal in check_members spells this number out as text, so the two have to change together.
constexpr std::size_t kMaxMembers = 25;

// Agent, team and instance ids: 1 to 64 bytes of letters, digits, '-' and '_'.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return ascii::is_alnum_or(c, "-_"); });
}

// Trimming comes before the cut, so leading white space does not use up the character limit.
std::string clean_text(std::string_view text, std::size_t chars) {
  return std::string(utf8::first_chars(utf8::trim_space(text), chars));
}

// Trimmed, cut, empties dropped, sorted by bytes, each once, the first 40.
std::vector<std::string> clean_tools(const std::vector<std::string>& tools) {
  std::set<std::string> kept;
  for (const std::string& tool : tools) {
    std::string cleaned = clean_text(tool, kMaxToolChars);
    // Repeats are found after the cut: two names that differ only past their 64th character end up
    // as one entry.
    if (!cleaned.empty()) kept.insert(std::move(cleaned));
  }
  std::vector<std::string> out;
  // The set iterates in byte order, so with 41 distinct tools the one dropped is the last in that
  // order, not the last one given.
  for (auto it = kept.begin(); it != kept.end() && out.size() < kMaxTools; ++it) out.push_back(*it);
  return out;
}

// The pointer refers into `list` and is good only while that vector stays unchanged; null means no
// agent has the id.
const Blueprint* find_blueprint(const std::vector<Blueprint>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Blueprint& b) { return b.id == id; });
  return it == list.end() ? nullptr : &*it;
}

bool is_builtin(const TeamStore& store, std::string_view id) {
  return find_blueprint(store.defaults().blueprints, id) != nullptr;
}

bool is_supervisor(const Member& m) { return m.agent_class == kSupervisorClass; }

// Tools as sorted lists, repeats counted: the order an app keeps them in
// is no change.
bool same_tools(std::vector<std::string> a, std::vector<std::string> b) {
  // Both lists arrive by value, so sorting leaves the member's and the agent's own order alone.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Repeats matter here: {a, a, b} and {a, b, b} hold the same names but count as different.
  return a == b;
}

// Decides is_modified. The texts are compared exactly, so check_members cleans the member before
// it asks.
bool differs(const Member& m, const Blueprint& b) {
  return m.name != b.name || m.system_prompt != b.system_prompt || m.agent_class != b.agent_class ||
         m.color != b.color || m.icon != b.icon || !same_tools(m.allowed_tools, b.allowed_tools);
}

// A supervisor first: the first one given, the others dropped; or a new one
// from the first built-in supervisor when none was given.
Result<std::vector<Member>, std::string> with_supervisor(const TeamStore& store, std::vector<Member> members) {
  // Given A, S1, B, S2 with S1 and S2 supervisors, the result is S1, A, B: the other members keep
  // their relative order.
  auto first = std::find_if(members.begin(), members.end(), is_supervisor);
  if (first != members.end()) {
    std::vector<Member> out;
    out.reserve(members.size());
    out.push_back(std::move(*first));
    for (auto it = members.begin(); it != members.end(); ++it) {
      // `first` has already been moved from, so its position is tested before its class is read.
      if (it != first && !is_supervisor(*it)) out.push_back(std::move(*it));
    }
    return out;
  }
  const auto& builtins = store.defaults().blueprints;
  auto supervisor = std::find_if(builtins.begin(), builtins.end(),
                                 [](const Blueprint& b) { return b.agent_class == kSupervisorClass; });
  if (supervisor == builtins.end()) return Err(std::string("No supervisor agent is available."));
  // The built-in agent is copied under a new instance id, and the members given all move back one
  // place.
  members.insert(members.begin(), member_from_blueprint(*supervisor, short_id("supervisor")));
  return members;
}

}  // namespace

// Needs only the id and the defaults, so save_agent can call it before its change begins.
bool is_custom_agent_id(const TeamStore& store, std::string_view id) {
  return is_valid_id(id) && !is_builtin(store, id);
}

std::string clean_name(std::string_view name) { return clean_text(name, kMaxNameChars); }

// The member holds copies of the agent's fields, so a later edit or removal of the agent does not
// alter teams that already use it.
Member member_from_blueprint(const Blueprint& b, std::string instance_id) {
  return Member{.instance_id = std::move(instance_id),
                .blueprint_id = b.id,
                .name = b.name,
                .system_prompt = b.system_prompt,
                .allowed_tools = b.allowed_tools,
                .color = b.color,
                .icon = b.icon,
                .agent_class = b.agent_class,
                .is_modified = false,
                .enable_small_talk = b.enable_small_talk};
}

Team starter_team(const TeamStore& store) {
  const Defaults& d = store.defaults();
  Team team{.id = std::string(kStarterId), .name = "Starter team", .members = {}, .updated_at = 0};
  for (const std::string& id : d.starter) {
    const Blueprint* b = find_blueprint(d.blueprints, id);
    // A starter id that matches no built-in agent is left out, and the team is built from the
    // rest.
    if (b == nullptr) continue;
    // These instance ids are fixed rather than generated, so each rebuilding of the starter team
    // gives its members the same ids.
    std::string instance = b->agent_class == kSupervisorClass ? "supervisor_starter" : "inst_" + b->id;
    team.members.push_back(member_from_blueprint(*b, std::move(instance)));
  }
  return team;
}

std::vector<Team> teams_with_starter(const TeamStore& store, const std::vector<Team>& stored) {
  std::vector<Team> out;
  // A stored team with the starter id takes the place of the built-in one and keeps its own
  // position in the list.
  bool has_starter = std::any_of(stored.begin(), stored.end(), [](const Team& t) { return t.id == kStarterId; });
  out.reserve(stored.size() + (has_starter ? 0 : 1));
  if (!has_starter) out.push_back(starter_team(store));
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

Result<std::vector<Member>, std::string> check_members(const TeamStore& store,
                                                       const std::vector<Blueprint>& custom_agents,
                                                       std::vector<Member> members) {
  if (members.empty()) return Err(std::string("A team needs at least one agent."));
  if (members.size() > kMaxMembers) return Err(std::string("A team can have at most 25 agents."));
  std::set<std::string, std::less<>> used;
  for (Member& m : members) {
    m.name = clean_name(m.name);
    if (m.name.empty()) return Err(std::string("Every agent needs a name."));
    // Long instructions are refused, not cut as names are; the limit counts bytes, and exactly
    // 20,000 still passes.
    if (m.system_prompt.size() > kMaxPromptBytes) return Err(m.name + "'s instructions are too long.");
    m.allowed_tools = clean_tools(m.allowed_tools);
    // The trim lets " Supervisor " pass the exact class comparison that with_supervisor makes
    // later.
    m.agent_class = clean_text(m.agent_class, kMaxClassChars);
    m.color = clean_text(m.color, kMaxColorChars);
    m.icon = clean_text(m.icon, kMaxIconChars);
    // The first holder of an id keeps it. With the ids "a", "a" and "b c", the second is replaced
    // as a repeat and the third for its space.
    if (!is_valid_id(m.instance_id) || used.contains(m.instance_id)) m.instance_id = short_id("inst");
    used.insert(m.instance_id);
    const Blueprint* b = find_blueprint(store.defaults().blueprints, m.blueprint_id);
    // Built-in agents are looked up first, so a custom agent with the same id would not be
    // consulted.
    if (b == nullptr) b = find_blueprint(custom_agents, m.blueprint_id);
    // A member whose agent is in neither list, such as a deleted custom one, counts as modified
    // since there is nothing to compare it with.
    m.is_modified = b == nullptr || differs(m, *b);
  }
  return with_supervisor(store, std::move(members));
}

Result<Blueprint, std::string> save_agent(TeamStore& store, Blueprint agent) {
  if (!is_custom_agent_id(store, agent.id))
    return Err(std::string("Invalid agent id. Built-in agents cannot be changed; add a copy instead."));
  agent.name = clean_name(agent.name);
  if (agent.name.empty()) return Err(std::string("Give the agent a name."));
  if (agent.system_prompt.size() > kMaxPromptBytes) return Err(std::string("The instructions are too long."));
  agent.allowed_tools = clean_tools(agent.allowed_tools);
  return store.change([&](Stored& s) -> Result<Blueprint, std::string> {
    auto& agents = s.custom_agents;
    // A stored agent with this id is overwritten in place and keeps its position; the limit is
    // tested only when the list would grow.
    auto same = std::find_if(agents.begin(), agents.end(), [&](const Blueprint& b) { return b.id == agent.id; });
    if (same != agents.end()) {
      *same = agent;
    } else {
      if (agents.size() >= kMaxCustomAgents) return Err(std::string("You can keep up to 200 agents."));
      // Copied rather than moved, because the same agent is returned below as the answer.
      agents.push_back(agent);
    }
    return agent;
  });
}

Status<std::string> delete_agent(TeamStore& store, std::string_view id) {
  if (is_builtin(store, id)) return Err(std::string("Built-in agents cannot be removed."));
  return store.change([&](Stored& s) -> Status<std::string> {
    // The erase doubles as the existence test: zero removed means the id was unknown and the list
    // is unchanged.
    if (std::erase_if(s.custom_agents, [&](const Blueprint& b) { return b.id == id; }) == 0)
      return Err(std::string("This agent does not exist."));
    return Ok{};
  });
}

Result<Team, std::string> save_team(TeamStore& store, std::string_view id, std::string_view name,
                                    std::vector<Member> members) {
  if (!is_valid_id(id)) return Err(std::string("Invalid team id."));
  return store.change([&](Stored& s) -> Result<Team, std::string> {
    std::string cleaned = clean_name(name);
    if (cleaned.empty()) return Err(std::string("Give the team a name."));
    // Runs inside the change so that the members are compared with the custom agents as they stand
    // when the team is written.
    auto checked = check_members(store, s.custom_agents, std::move(members));
    if (!checked) return Err(std::move(checked).error());
    Team team{.id = std::string(id),
              .name = std::move(cleaned),
              .members = std::move(*checked),
              .updated_at = clock::unix_ms()};
    auto same = std::find_if(s.teams.begin(), s.teams.end(), [&](const Team& t) { return t.id == id; });
    if (same != s.teams.end()) {
      *same = team;
    } else {
      if (s.teams.size() >= kMaxTeams) return Err(std::string("You can keep up to 100 teams."));
      s.teams.push_back(team);
    }
    return team;
  });
}

// Deleting a stored team with the starter id brings the built-in one back into the list that
// teams_with_starter makes.
Status<std::string> delete_team(TeamStore& store, std::string_view id) {
  return store.change([&](Stored& s) -> Status<std::string> {
    auto removed = std::erase_if(s.teams, [&](const Team& t) { return t.id == id; });
    // The built-in starter team remains, so its assignments stay and
    // deleting it succeeds even when nothing was stored.
    if (id == kStarterId) return Ok{};
    if (removed == 0) return Err(std::string("This team does not exist."));
    // Apps that used the team lose their entry and so fall back to the starter team instead of
    // pointing at an id that is gone.
    std::erase_if(s.assignments, [&](const auto& entry) { return entry.second == id; });
    return Ok{};
  });
}

Status<std::string> assign_team(TeamStore& store, std::string_view app, std::string_view team_id) {
  if (!clients::is_valid_app_id(app)) return Err(std::string("Invalid app."));
  return store.change([&](Stored& s) -> Status<std::string> {
    // The starter team is always there, stored or built in.
    bool known = team_id == kStarterId ||
                 std::any_of(s.teams.begin(), s.teams.end(), [&](const Team& t) { return t.id == team_id; });
    if (!known) return Err(std::string("This team does not exist."));
    // The starter is recorded by having no entry, even when a stored team carries its id.
    if (team_id == kStarterId) s.assignments.erase(std::string(app));
    else s.assignments.insert_or_assign(std::string(app), std::string(team_id));
    return Ok{};
  });
}

}  // namespace tessivar::teams
