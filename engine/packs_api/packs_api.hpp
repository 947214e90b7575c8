// packs_api: the pack routes. Owns the written form of one pack's status,
// the listing of the tool, the install, resume, pause and removal of a pack
// (the pack manager does the work), the job an install holds in the engine's
// lifecycle, and the routes for packs that older installs left: their
// listing with the bytes they take, and their removal one after the other.
#pragma once

#include "api/fwd.hpp"
#include "records/api/packs.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tessivar::packs {
struct InstallHandle;
}  // namespace tessivar::packs

namespace tessivar::runtime {
class ActivityGuard;
}  // namespace tessivar::runtime

namespace tessivar::packs_api {

// One pack's status as compact JSON in its record order.
std::string status_value(const records::api::PackStatus& status);

// Holds `job` until the install has ended, whichever way: the idle limit
// waits for it and counts its end as activity.
boost::asio::awaitable<void> watch_install(runtime::ActivityGuard job, packs::InstallHandle install);

// The pack routes under /engine/v1/packs, open to every registered app.
void register_routes(api::Router& router);

}  // namespace tessivar::packs_api
