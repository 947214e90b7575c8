// gpu_api/status: the two read-only hardware routes. GET /engine/v1/hardware
// gives the machine's RAM and the GPUs of the runtime's log with live free
// memory for CUDA ones; GET /engine/v1/gpu gives the lease queue's status and
// one memory figure per GPU from the best source that answers.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessivar::gpu_api {

boost::asio::awaitable<api::Reply> get_hardware(api::AppState& state, const api::Caller& caller, api::Request& req);
boost::asio::awaitable<api::Reply> get_gpu(api::AppState& state, const api::Caller& caller, api::Request& req);

}  // namespace tessivar::gpu_api
