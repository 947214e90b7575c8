#include "pallex_api/routes.hpp"

#include "api/app_state.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "json/members.hpp"
#include "pallex_api/agent_image.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/images.hpp"
#include "pallex_api/job_routes.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/voice.hpp"

#include <utility>

namespace tessivar::pallex_api {

namespace {

using boost::asio::awaitable;
using Handled = awaitable<api::Reply>;

// Each list is copied under its own lock, one after the other, and the
// reply built from the copies: a job moving between them may be missed
// once, and its event shows it.
Handled list_jobs(api::AppState& state, const api::Caller&, api::Request&) {
  auto running = state.creation_jobs->running();
  auto waiting = state.creation_jobs->waiting();
  nlohmann::json current = running.empty() ? nlohmann::json() : job_value(running.front());
  co_return api::json_reply(nlohmann::json{{"backend", nullptr},
                                           {"cloud", true},
                                           {"current", std::move(current)},
                                           {"packs", nlohmann::json::object()},
                                           {"queue", jobs_to_array(waiting)},
                                           {"running", jobs_to_array(running)},
                                           {"server", nullptr}});
}

Handled list_models(api::AppState& state, const api::Caller&, api::Request&) {
  auto models = co_await hosted_models(state);
  if (!models) co_return api::error_owned(502, "catalog_failed", std::move(models.error().message));
  co_return api::json_reply(*models);
}

Handled list_voices(api::AppState& state, const api::Caller&, api::Request&) {
  auto voices = co_await hosted_voices(state);
  if (!voices) co_return api::error_owned(502, "voices_failed", std::move(voices).error());
  co_return api::json_reply(*voices);
}

// Which model, name and price an agent's image would use; each value as
// the list holds it, null when missing.
Handled agent_image_info(api::AppState& state, const api::Caller&, api::Request& req) {
  auto query = api::read_query(req, {"quality"});
  if (!query) co_return std::move(query).error();
  const ImageQuality quality = image_quality(query->get("quality"));
  auto models = co_await hosted_models(state);
  if (!models) co_return api::error_owned(502, "catalog_failed", std::move(models.error().message));
  auto chosen = pick_image_model(*models, quality);
  if (!chosen) co_return api::error(409, "image_unavailable", "No image model is available right now.");
  co_return api::json_reply(nlohmann::json{{"credits", json::member_or_null(*chosen, "creditsPerUnit")},
                                           {"model", json::member_or_null(*chosen, "id")},
                                           {"name", json::member_or_null(*chosen, "name")},
                                           {"open", json::member_or_null(*models, "open")}});
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/pallex", list_jobs);
  r.get("/engine/v1/pallex/models", list_models).cancel_on_disconnect();
  r.get("/engine/v1/pallex/voices", list_voices).cancel_on_disconnect();
  r.get("/engine/v1/pallex/agent-image", agent_image_info).cancel_on_disconnect();
  r.post("/engine/v1/pallex/jobs", post_job);
  r.del("/engine/v1/pallex/jobs/{id}", delete_job);
  // A caller that leaves drops its wait; the job runs on.
  r.post("/engine/v1/pallex/agent-image", post_agent_image).cancel_on_disconnect();
  // Not cancelled: a line the service has spoken is charged, so it is booked
  // even when the caller has gone.
  r.post("/engine/v1/pallex/speech", speech);
  r.get("/engine/v1/pallex/voices/{id}/sample", voice_sample).cancel_on_disconnect();
}

}  // namespace tessivar::pallex_api
