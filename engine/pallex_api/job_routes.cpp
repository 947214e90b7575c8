#include "pallex_api/job_routes.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/message.hpp"
#include "json/instances.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"

#include <string>
#include <utility>

namespace tessivar::pallex_api {

boost::asio::awaitable<api::Reply> post_job(api::AppState& state, const api::Caller& caller, api::Request&,
                                            JobRequest body) {
  auto job = enqueue_job(state, caller.app, std::move(body), std::nullopt);
  if (!job) co_return std::move(job).error();
  co_return api::json_text_reply(202, json::write_compact(*job));
}

// Never two of the store's locks at once, and none over a publish: the
// worker may move the job to the running list between the two lookups,
// which then answers as if it had run from the start.
boost::asio::awaitable<api::Reply> delete_job(api::AppState& state, const api::Caller&, api::Request& req) {
  const std::string id(req.param("id"));
  CreationJobs& jobs = *state.creation_jobs;
  auto cancelled = jobs.remove_waiting(id);
  if (!cancelled) {
    if (jobs.is_running(id))
      co_return api::error(409, "already_running",
                           "This one is already being made and cannot be stopped. It will be in your library when "
                           "it is done.");
    co_return api::error(404, "not_found", "This job is not running or waiting.");
  }
  cancelled->state = kCancelled;
  cancelled->position.reset();
  publish_job(state, *cancelled);
  if (auto waiter = jobs.take_waiter(id)) waiter->send(std::move(*cancelled));
  renumber_queue(state);
  co_return api::json_reply(nlohmann::json{{"cancelled", true}});
}

}  // namespace tessivar::pallex_api
