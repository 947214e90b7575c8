// packs_api/legacy: which packs that older installs left are still present,
// in the order they are removed (an add-on before its pack, the packs
// before the runtime they share), and the replies of the two legacy routes.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "records/api/packs.hpp"

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <vector>

namespace tessivar::packs_api {

// The removal rank of a kind: "addon" 0, "pack" 1, anything else 2.
int sort_step_by_kind(const std::string& kind);

// Every view but a tool's that takes bytes or is paused, partial or
// installed, stably sorted by the rank of its kind.
std::vector<const records::api::PackStatus*> present_packs(std::span<const records::api::PackStatus> packs);

// {"bytes", "packs": [{"bytes", "id", "name"}]} of the present packs.
nlohmann::json legacy_value(std::span<const records::api::PackStatus* const> present);

// {"failed": [{"id", "message"}], "removed": [...]} of one removal run over
// `ids`, each outcome the removal of the id at the same place.
nlohmann::json removal_value(std::span<const std::string> ids,
                             std::span<const Result<std::vector<std::string>, Failure>> outcomes);

}  // namespace tessivar::packs_api
