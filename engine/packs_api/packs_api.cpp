#include "packs_api/packs_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "packs/listing.hpp"
#include "packs_api/legacy.hpp"
#include "runtime/events.hpp"

namespace tessivar::packs_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Reply;
using api::Request;

asio::awaitable<Reply> legacy_packs(AppState& state, Request&) {
  auto list = co_await packs::list_packs(*state.packs);
  co_return api::json_reply(legacy_value(present_packs(list.packs)));
}

// The ids are fixed before the first removal; what the removals change on
// the way does not alter the run.
asio::awaitable<Reply> remove_legacy_packs(AppState& state, Request&) {
  auto list = co_await packs::list_packs(*state.packs);
  std::vector<std::string> ids;
  for (const auto* p : present_packs(list.packs)) ids.push_back(p->id);
  auto outcomes = co_await packs::remove_packs(*state.packs, ids);
  runtime::publish(state.events, "pack.removed", nlohmann::json{{"id", "legacy"}});
  co_return api::json_reply(removal_value(ids, outcomes));
}

}  // namespace

std::string status_value(const records::api::PackStatus& status) { return json::write_compact(status); }

void register_routes(api::Router& r) {
  r.get("/engine/v1/packs/legacy", legacy_packs);
  r.post("/engine/v1/packs/legacy/remove", remove_legacy_packs);
}

}  // namespace tessivar::packs_api
