// teams/import: the one-time import of an app's older teams store into the
// shared one. Owns the app labels of imported team names, the reading of
// an older saved team's loose member values, and the steps of the import,
// each under a lock hold of its own.
#pragma once

#include "base/result.hpp"
#include "records/api/teams.hpp"
#include "teams/store.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::teams {

// How an app is named in its imported team's name: Quodex for quodex, and
// an app without a label of its own by its id.
std::string import_label(std::string_view app);

// One value of an older saved team as a member: an object without an
// instanceId gets a new one; a value that does not then read as a member
// gives nothing.
std::optional<Member> member_from_value(nlohmann::json value);

// Adds the older store's agents and saved teams, makes the team the app was
// using its assigned team unless it is only the starter team, and marks the
// app imported; an app marked already gets its team and nothing changes.
// Answers the app's team, or the message of the step that stopped it. A
// step whose write fails undoes its own change; the steps before it stay
// and the app stays unmarked, so a later import runs in full.
Result<Team, std::string> import_legacy(TeamStore& store, std::string_view app, std::string_view label,
                                        records::api::LegacyStore legacy);

}  // namespace tessivar::teams
