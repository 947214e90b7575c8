// records/api/teams: the teams routes' request bodies and the legacy team
// store that is imported once.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"
#include "records/teams.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::api {

struct AssignBody {
  std::string team_id;
  std::optional<std::string> app;
};
constexpr auto json_shape(const AssignBody*) {
  using T = AssignBody;
  return json::record<T>("AssignBody", json::field("teamId", &T::team_id), json::field("app", &T::app));
}

struct TeamBody {
  std::string name;
  // Member comes from records/teams.hpp, so a change to its shape there also changes what this
  // body accepts.
  std::vector<Member> members;
};
constexpr auto json_shape(const TeamBody*) {
  using T = TeamBody;
  return json::record<T>("TeamBody", json::field("name", &T::name), json::field("members", &T::members));
}

struct LegacyPreset {
  std::string name;
  // Kept as raw JSON so that one malformed instance does not fail the reading of the whole store.
  std::vector<nlohmann::json> instances;  // judged one by one later
};
constexpr auto json_shape(const LegacyPreset*) {
  using T = LegacyPreset;
  return json::record<T>("LegacyPreset", json::field("name", &T::name),
                         json::field("instances", &T::instances, json::has_default));
}

struct LegacyStore {
  std::vector<Blueprint> blueprints;
  // Unlike the instances of a preset, these are decoded as Member together with the store.
  std::vector<Member> active_instances;
  std::vector<LegacyPreset> presets;
};
constexpr auto json_shape(const LegacyStore*) {
  using T = LegacyStore;
  // Each list may be missing and then reads as empty, so a store holding only presets still loads.
  return json::record<T>("LegacyStore", json::field("blueprints", &T::blueprints, json::has_default),
                         json::field("activeInstances", &T::active_instances, json::has_default),
                         json::field("presets", &T::presets, json::has_default));
}

}  // namespace tessivar::records::api

// Each declaration pairs with a TESSIVAR_JSON_DEFINE in teams.cpp; add or remove the two together.
TESSIVAR_JSON_DECLARE(tessivar::records::api::AssignBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::TeamBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::LegacyPreset);
TESSIVAR_JSON_DECLARE(tessivar::records::api::LegacyStore);
