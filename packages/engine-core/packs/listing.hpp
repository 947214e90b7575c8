// packs/listing: the pack manager's two operations for the pack routes: the
// listing (GPU facts, memory, free space, the older app, every item's
// status) and the removal of an item with its direct dependents, a tool's
// unpacked folders and the shared runtime once nothing needs it, announced
// by pack.removed events. File work runs on the manager's blocking pool.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "records/api/packs.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <vector>

namespace tessivar::packs {

class PackManager;

// Never fails: what cannot be read counts as absent.
boost::asio::awaitable<records::api::PackList> list_packs(PackManager& manager);

// The ids removed, in the order their files went (and their events), or the
// refusal or failure under "pack_failed".
boost::asio::awaitable<Result<std::vector<std::string>, Failure>> remove_pack(PackManager& manager, std::string id);

// One removal per id, one after the other; each id's outcome in order.
boost::asio::awaitable<std::vector<Result<std::vector<std::string>, Failure>>> remove_packs(
    PackManager& manager, std::vector<std::string> ids);

}  // namespace tessivar::packs
