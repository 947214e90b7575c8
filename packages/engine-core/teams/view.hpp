// teams/view: what the apps read of the team store: every agent and team
// with who uses each, and the one team an app works with. Each read takes
// the store's lock only while it copies.
#pragma once

#include "teams/store.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::teams {

// The apps that use the starter team while they have no assignment.
inline constexpr std::array<std::string_view, 3> kDefaultApps = {"quodex", "shellet", "nimbrel"};

struct AgentView {
  Blueprint agent;
  bool built_in = false;
};

struct TeamView {
  Team team;
  bool built_in = false;   // the id is "starter"
  bool modified = false;   // a starter team whose members differ from the built-in ones
  std::vector<std::string> used_by;  // ascending, each once
};

struct TeamsView {
  std::vector<AgentView> agents;  // built-in first, then custom
  std::vector<TeamView> teams;
  Assignments assignments;
};

TeamsView teams_view(const TeamStore& store, std::span<const std::string_view> default_apps);
// The assigned team, else the starter team; an assignment to a team that is
// gone gives the built-in starter team, not a stored one.
Team team_for_app(const TeamStore& store, std::string_view app);
Assignments assignments(const TeamStore& store);

// Compact, keys in the order agents, teams, assignments, starterId; agents
// and teams in their record order with the view's keys after them.
std::string write_view(const TeamsView& view);

}  // namespace tessivar::teams
