// records/teams: the records of the teams file and the teams replies. Owns
// agent blueprints, team members, teams, the app-to-team assignments and
// the set of import keys, the file's whole record, the built-in document's
// record, and the two compact entries the replies use.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessivar::records {

struct Blueprint {
  std::string id;
  std::string name;
  std::string system_prompt;
  std::vector<std::string> allowed_tools;  // order and repeats kept
  std::string color;                       // "#rrggbb"
  std::string icon;
  std::string agent_class;
  std::optional<bool> enable_small_talk;  // left out when absent
  bool operator==(const Blueprint&) const = default;
};

struct Member {
  std::string instance_id;
  std::string blueprint_id;
  std::string name;
  std::string system_prompt;
  std::vector<std::string> allowed_tools;
  std::string color;
  std::string icon;
  std::string agent_class;
  bool is_modified = false;
  std::optional<bool> enable_small_talk;
  bool operator==(const Member&) const = default;
};

struct Team {
  std::string id;
  std::string name;
  std::vector<Member> members;
  std::uint64_t updated_at = 0;  // Unix ms
  bool operator==(const Team&) const = default;
};

// App id to team id, written in key order.
using Assignments = std::map<std::string, std::string>;
// Import keys and other sets of texts: each once, in byte order.
using StringSet = std::set<std::string>;

// The teams file. Every key may be left out, so a short array form reads too.
struct StoredTeams {
  std::uint32_t format = 0;  // kept, never interpreted; every write stores 1
  std::vector<Blueprint> custom_agents;
  std::vector<Team> teams;
  Assignments assignments;
  StringSet imported;  // apps whose older store was imported
  bool operator==(const StoredTeams&) const = default;
};

// The built-in document: the built-in agents and the starter team's agent ids.
struct TeamDefaults {
  std::vector<Blueprint> blueprints;
  std::vector<std::string> starter;
  bool operator==(const TeamDefaults&) const = default;
};

// Compact entries inside an object being written by hand: a comma unless
// the entry is the object's first, then the key and its value.
void put_members(std::string& out, const std::vector<Member>& members, bool first = false);
void put_small_talk(std::string& out, bool enable_small_talk, bool first = false);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const Blueprint*) {
  using B = Blueprint;
  return json::record<B>("Blueprint", json::field("id", &B::id), json::field("name", &B::name),
                         json::field("systemPrompt", &B::system_prompt), json::field("allowedTools", &B::allowed_tools),
                         json::field("color", &B::color), json::field("icon", &B::icon),
                         json::field("agentClass", &B::agent_class),
                         json::field("enableSmallTalk", &B::enable_small_talk, json::has_default | json::omit_absent));
}
constexpr auto json_shape(const Member*) {
  using M = Member;
  return json::record<M>(
      "Member", json::field("instanceId", &M::instance_id), json::field("blueprintId", &M::blueprint_id),
      json::field("name", &M::name), json::field("systemPrompt", &M::system_prompt),
      json::field("allowedTools", &M::allowed_tools), json::field("color", &M::color), json::field("icon", &M::icon),
      json::field("agentClass", &M::agent_class), json::field("isModified", &M::is_modified, json::has_default),
      json::field("enableSmallTalk", &M::enable_small_talk, json::has_default | json::omit_absent));
}
constexpr auto json_shape(const Team*) {
  return json::record<Team>("Team", json::field("id", &Team::id), json::field("name", &Team::name),
                            json::field("members", &Team::members),
                            json::field("updatedAt", &Team::updated_at, json::has_default));
}

constexpr auto json_shape(const StoredTeams*) {
  using S = StoredTeams;
  return json::record<S>("Stored", json::field("format", &S::format, json::has_default),
                         json::field("customAgents", &S::custom_agents, json::has_default),
                         json::field("teams", &S::teams, json::has_default),
                         json::field("assignments", &S::assignments, json::has_default),
                         json::field("imported", &S::imported, json::has_default));
}
constexpr auto json_shape(const TeamDefaults*) {
  using D = TeamDefaults;
  return json::record<D>("Defaults", json::field("blueprints", &D::blueprints), json::field("starter", &D::starter));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::Blueprint);
TESSIVAR_JSON_DECLARE(tessivar::records::Member);
TESSIVAR_JSON_DECLARE(tessivar::records::Team);
TESSIVAR_JSON_DECLARE(tessivar::records::StoredTeams);
TESSIVAR_JSON_DECLARE(tessivar::records::TeamDefaults);
