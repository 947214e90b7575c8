// pallex_api/job_routes: the routes that queue a creation job and take a
// waiting one back. Any registered app may cancel any job that still waits;
// a job that runs can no longer be stopped.
#pragma once

#include "api/fwd.hpp"
#include "records/api/creation.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessivar::pallex_api {

// POST /engine/v1/pallex/jobs: 202 with the queued job as compact text in
// the record's own key order.
boost::asio::awaitable<api::Reply> post_job(api::AppState& state, const api::Caller& caller, api::Request& req,
                                            records::api::JobRequest body);

// DELETE /engine/v1/pallex/jobs/{id}.
boost::asio::awaitable<api::Reply> delete_job(api::AppState& state, const api::Caller& caller, api::Request& req);

}  // namespace tessivar::pallex_api
