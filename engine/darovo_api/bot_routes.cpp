// One bot: its detail, its saved plan versions, and the changes Darovo and
// the hub make to it (launch, fly, test, ground and delete). Every step
// that touches a file runs on the blocking pool, in the order the replies
// depend on.
#include <charconv>
#include <cstdint>
#include <string>

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "files/log.hpp"
#include "json/instances.hpp"

namespace tessivar::darovo_api {

namespace {

constexpr std::string_view kNoVersion = "There is no such version.";

// 200 with the bot's `plan` value and its summary as `status`; 404 when the
// store holds no such bot.
api::Reply bot_detail(api::AppState& state, std::string_view bot_id) {
  auto found = darovo::bot_view(*state.darovo, bot_id);
  if (!found) return api::error(404, "not_found", kNoBot);
  return api::json_reply({{"plan", json::to_value(found->first)}, {"status", bot_value(found->second)}});
}

boost::asio::awaitable<api::Reply> get_bot(api::AppState& state, api::Request& req) {
  co_return bot_detail(state, req.param("id"));
}

boost::asio::awaitable<api::Reply> list_versions(api::AppState& state, api::Request& req) {
  co_return co_await blocking_reply(state, [&]() -> api::Reply {
    std::string_view id = req.param("id");
    if (!darovo::bot_exists(*state.darovo, id)) return api::error(404, "not_found", kNoBot);
    nlohmann::json versions = nlohmann::json::array();
    for (const darovo::plan::PlanVersion& v : darovo::list_plan_versions(*state.darovo, id))
      versions.push_back({{"name", v.name}, {"updatedAt", v.updated_at}, {"version", v.version}});
    return api::json_reply({{"versions", std::move(versions)}});
  });
}

// The store is asked first, so an id that names no bot (or a path) opens
// no file.
boost::asio::awaitable<api::Reply> get_version(api::AppState& state, api::Request& req) {
  std::string_view text = req.param("version");
  std::uint32_t version = 0;
  std::from_chars(text.data(), text.data() + text.size(), version);  // the router checked it
  co_return co_await blocking_reply(state, [&]() -> api::Reply {
    std::string_view id = req.param("id");
    if (!darovo::bot_exists(*state.darovo, id)) return api::error(404, "not_found", kNoVersion);
    auto plan = darovo::read_plan_version(*state.darovo, id, version);
    if (!plan) return api::error(404, "not_found", kNoVersion);
    return api::json_text_reply(200, json::write_compact(*plan));
  });
}

// Grounded, its flights stopped, then removed: three steps, each under the
// lock for its own length.
boost::asio::awaitable<api::Reply> delete_bot(api::AppState& state, const api::Caller&, api::Request& req) {
  co_return co_await blocking_reply(state, [&]() -> api::Reply {
    std::string_view id = req.param("id");
    if (!darovo::bot_exists(*state.darovo, id)) return api::error(404, "not_found", kNoBot);
    (void)darovo::ground_bot(*state.darovo, id);
    stop_bot_flights(state, id);
    auto deleted = darovo::delete_bot(*state.darovo, id);
    if (!deleted) return api::error_owned(400, "invalid_bot", std::move(deleted).error());
    publish_bots_changed(state, id);
    return api::json_reply({{"ok", true}});
  });
}

// The reply reads the bot afresh: it may have changed, or gone, since.
boost::asio::awaitable<api::Reply> launch(api::AppState& state, const api::Caller& caller, api::Request& req) {
  co_return co_await blocking_reply(state, [&]() -> api::Reply {
    std::string_view id = req.param("id");
    if (!darovo::bot_exists(*state.darovo, id)) return api::error(404, "not_found", kNoBot);
    auto launched = darovo::launch_bot(*state.darovo, id);
    if (!launched) return api::error_owned(400, "invalid_bot", std::move(launched).error());
    main::log("darovo: " + std::string(id) + " launched by " + caller.app);
    publish_bots_changed(state, id);
    return bot_detail(state, id);
  });
}

// A new flight's record is written before the reply.
boost::asio::awaitable<api::Reply> post_fly(api::AppState& state, const api::Caller& caller, api::Request& req) {
  co_return co_await blocking_reply(state, [&] { return start_flight(state, caller, req.param("id"), false); });
}

boost::asio::awaitable<api::Reply> post_test(api::AppState& state, const api::Caller& caller, api::Request& req) {
  co_return co_await blocking_reply(state, [&] { return start_flight(state, caller, req.param("id"), true); });
}

boost::asio::awaitable<api::Reply> post_ground(api::AppState& state, const api::Caller& caller, api::Request& req) {
  co_return co_await blocking_reply(state, [&]() -> api::Reply {
    std::string_view id = req.param("id");
    if (!darovo::bot_exists(*state.darovo, id)) return api::error(404, "not_found", kNoBot);
    auto grounded = ground(state, id, caller.app);
    if (!grounded) return api::error_owned(400, "invalid_bot", std::move(grounded).error());
    return bot_detail(state, id);
  });
}

}  // namespace

void register_bot_routes(api::Router& r) {
  r.get("/engine/v1/darovo/bots/{id}", get_bot);
  r.del("/engine/v1/darovo/bots/{id}", delete_bot).access(api::darovo_or_hub());
  r.get("/engine/v1/darovo/bots/{id}/versions", list_versions);
  r.get("/engine/v1/darovo/bots/{id}/versions/{version:u32}", get_version);
  r.post("/engine/v1/darovo/bots/{id}/launch", launch).access(api::darovo_or_hub());
  r.post("/engine/v1/darovo/bots/{id}/fly", post_fly).access(api::darovo_or_hub());
  r.post("/engine/v1/darovo/bots/{id}/test", post_test).access(api::darovo_or_hub());
  r.post("/engine/v1/darovo/bots/{id}/ground", post_ground).access(api::darovo_or_hub());
}

}  // namespace tessivar::darovo_api
