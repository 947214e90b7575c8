/*
 * Builds the read side of the team store: a snapshot of agents, teams and assignments, the one
 * team an app works with, and the snapshot's compact JSON. teams_view gathers its copies under the
 * store's lock, so write_view later works on plain values and needs no lock. team_for_app makes
 * its own lookup and falls back to the built-in starter team.
 */
#include "teams/view.hpp"

#include "json/entry.hpp"
#include "teams/operations.hpp"

#include <algorithm>
#include <optional>

namespace tessivar::teams {

namespace {

std::vector<std::string> users_of(const Team& team, const Assignments& assigned,
                                  std::span<const std::string_view> default_apps) {
  std::vector<std::string> out;
  for (const auto& [app, team_id] : assigned) {
    if (team_id == team.id) out.push_back(app);
  }
  // A default app counts here only while it has no assignment: with quodex assigned to another
  // team, the starter team still lists nimbrel and shellet.
  if (team.id == kStarterId) {
    for (std::string_view app : default_apps) {
      if (!assigned.contains(std::string(app))) out.emplace_back(app);
    }
  }
  // Sorting comes first because std::unique drops only equal neighbours, such as a name given
  // twice in default_apps.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A record's compact object reopened, so the view's keys follow its own.
template <class T>
void open_record(std::string& out, const T& record) {
  // The record has to write at least one key of its own, since put_flag adds its key as a
  // following one.
  json::append_compact(out, record);
  out.pop_back();  // the closing brace
}

void put_flag(std::string& out, std::string_view key, bool value) {
  json::put_key(out, key, false);
  out += value ? "true" : "false";
}

}  // namespace

TeamsView teams_view(const TeamStore& store, std::span<const std::string_view> default_apps) {
  TeamsView view;
  // Built before the lock is taken, as the measure for `modified`. Only the member lists are
  // compared, so a starter team that differs in another field is not marked.
  const Team reference = starter_team(store);
  for (const Blueprint& b : store.defaults().blueprints) view.agents.push_back({b, true});
  store.read([&](const Stored& s) {
    for (const Blueprint& b : s.custom_agents) view.agents.push_back({b, false});
    for (Team& team : teams_with_starter(store, s.teams)) {
      TeamView entry;
      entry.built_in = team.id == kStarterId;
      entry.modified = entry.built_in && team.members != reference.members;
      entry.used_by = users_of(team, s.assignments, default_apps);
      // The move comes after the steps above because they still read the team's id and members.
      entry.team = std::move(team);
      view.teams.push_back(std::move(entry));
    }
    view.assignments = s.assignments;
  });
  return view;
}

Team team_for_app(const TeamStore& store, std::string_view app) {
  // The return type is spelled out because nullopt and a Team would not deduce to one type. The
  // team is copied under the lock.
  auto found = store.read([&](const Stored& s) -> std::optional<Team> {
    auto it = s.assignments.find(std::string(app));
    // `wanted` may view text inside the record, so it is valid only inside this callback.
    std::string_view wanted = it == s.assignments.end() ? kStarterId : std::string_view(it->second);
    auto team = std::find_if(s.teams.begin(), s.teams.end(), [&](const Team& t) { return t.id == wanted; });
    if (team == s.teams.end()) return std::nullopt;
    return *team;
  });
  // Also when the assigned team is gone: then the built-in one, even beside
  // a stored starter team.
  return found ? std::move(*found) : starter_team(store);
}

Assignments assignments(const TeamStore& store) {
  return store.read([](const Stored& s) { return s.assignments; });
}

std::string write_view(const TeamsView& view) {
  std::string out = "{\"agents\":[";
  for (std::size_t i = 0; i < view.agents.size(); ++i) {
    if (i > 0) out += ',';
    open_record(out, view.agents[i].agent);
    put_flag(out, "builtIn", view.agents[i].built_in);
    out += '}';
  }
  out += "],\"teams\":[";
  for (std::size_t i = 0; i < view.teams.size(); ++i) {
    const TeamView& t = view.teams[i];
    if (i > 0) out += ',';
    open_record(out, t.team);
    put_flag(out, "builtIn", t.built_in);
    put_flag(out, "modified", t.modified);
    json::put_key(out, "usedBy", false);
    out += '[';
    for (std::size_t j = 0; j < t.used_by.size(); ++j) {
      if (j > 0) out += ',';
      json::append_string(out, t.used_by[j]);
    }
    out += "]}";
  }
  out += "],\"assignments\":{";
  bool first = true;
  for (const auto& [app, team_id] : view.assignments) {
    // Only the first key goes without a leading comma; an empty map leaves "{}".
    json::put_key(out, app, first);
    json::append_string(out, team_id);
    first = false;
  }
  out += "},\"starterId\":";
  json::append_string(out, kStarterId);
  out += '}';
  return out;
}

}  // namespace tessivar::teams
