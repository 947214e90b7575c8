#include "teams/import.hpp"

#include "base/clock.hpp"
#include "base/programs.hpp"
#include "teams/operations.hpp"
#include "teams/view.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tessivar::teams {

namespace {

using records::api::LegacyPreset;

// The family apps that kept agents of their own before the shared store.
constexpr std::array<std::string_view, 3> kImportingApps = {"nimbrel", "quodex", "shellet"};

// Older agents are taken as they were sent, nothing cleaned; only the id
// must be free and the count below the limit. Each check sees the agents
// accepted before it, so of two with one id only the first is added.
void import_agents(const TeamStore& store, Stored& s, std::vector<Blueprint> agents) {
  for (Blueprint& agent : agents) {
    if (s.custom_agents.size() >= kMaxCustomAgents) return;
    if (!is_custom_agent_id(store, agent.id)) continue;
    bool taken = std::any_of(s.custom_agents.begin(), s.custom_agents.end(),
                             [&](const Blueprint& b) { return b.id == agent.id; });
    if (!taken) s.custom_agents.push_back(std::move(agent));
  }
}

// Each saved team that the member check accepts becomes a new team that no
// app uses; the others are dropped without a word.
void import_presets(const TeamStore& store, Stored& s, std::vector<LegacyPreset> presets) {
  for (LegacyPreset& preset : presets) {
    std::vector<Member> members;
    for (nlohmann::json& value : preset.instances) {
      if (auto member = member_from_value(std::move(value))) members.push_back(std::move(*member));
    }
    auto checked = check_members(store, s.custom_agents, std::move(members));
    if (!checked || s.teams.size() >= kMaxTeams) continue;
    std::string name = clean_name(preset.name);
    s.teams.push_back(Team{.id = short_id("team"),
                           .name = name.empty() ? std::string("Saved team") : std::move(name),
                           .members = std::move(*checked),
                           .updated_at = clock::unix_ms()});
  }
}

// Whether the team the app was using is worth a team of its own: not when
// it is empty, refused, or the starter team's agents in its order with none
// of them changed (the check adds the supervisor a copy may lack).
bool is_own_team(const TeamStore& store, const std::vector<Member>& active) {
  if (active.empty()) return false;
  auto checked = store.read([&](const Stored& s) { return check_members(store, s.custom_agents, active); });
  if (!checked) return false;
  const Team starter = starter_team(store);
  if (checked->size() != starter.members.size()) return true;
  for (std::size_t i = 0; i < checked->size(); ++i) {
    const Member& m = (*checked)[i];
    if (m.is_modified || m.blueprint_id != starter.members[i].blueprint_id) return true;
  }
  return false;
}

}  // namespace

std::string import_label(std::string_view app) {
  const programs::FamilyApp* family = programs::family_app(app);
  bool imports = std::find(kImportingApps.begin(), kImportingApps.end(), app) != kImportingApps.end();
  return std::string(family != nullptr && imports ? family->name : app);
}

std::optional<Member> member_from_value(nlohmann::json value) {
  if (value.is_object() && !value.contains("instanceId")) value["instanceId"] = short_id("inst");
  auto member = json::read_value<Member>(value);
  if (!member) return std::nullopt;
  return std::move(*member);
}

Result<Team, std::string> import_legacy(TeamStore& store, std::string_view app, std::string_view label,
                                        records::api::LegacyStore legacy) {
  const std::string app_id(app);
  if (store.read([&](const Stored& s) { return s.imported.contains(app_id); })) return team_for_app(store, app);

  auto added = store.change([&](Stored& s) -> Status<std::string> {
    import_agents(store, s, std::move(legacy.blueprints));
    import_presets(store, s, std::move(legacy.presets));
    return Ok{};
  });
  if (!added) return Err(std::move(added).error());

  if (is_own_team(store, legacy.active_instances)) {
    // The save checks the members as sent once more, under its own hold.
    auto saved = save_team(store, short_id("team"), std::string(label) + " team", std::move(legacy.active_instances));
    if (!saved) return Err(std::move(saved).error());
    if (auto assigned = assign_team(store, app, saved->id); !assigned) return Err(std::move(assigned).error());
  }

  auto marked = store.change([&](Stored& s) -> Status<std::string> {
    s.imported.insert(app_id);
    return Ok{};
  });
  if (!marked) return Err(std::move(marked).error());
  return team_for_app(store, app);
}

}  // namespace tessivar::teams
