// packs_api: the pack routes. Owns the written form of one pack's status
// and the routes for packs that older installs left: their listing with the
// bytes they take, and their removal one after the other.
#pragma once

#include "records/api/packs.hpp"

#include <string>

namespace tessivar::api {
class Router;
}  // namespace tessivar::api

namespace tessivar::packs_api {

// One pack's status as compact JSON in its record order.
std::string status_value(const records::api::PackStatus& status);

// GET /engine/v1/packs/legacy and POST /engine/v1/packs/legacy/remove, open
// to every registered app.
void register_routes(api::Router& router);

}  // namespace tessivar::packs_api
