// gpu_api: the GPU as the apps reach it. Owns the lease routes (take, beat,
// release, free), the background task that takes back silent leases, and
// the hardware and GPU status routes. Taking a lease and clearing the GPU
// on a switch of work are the roads' own (road/gpu_switch.hpp).
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace tessivar::gpu_api {

struct ReclaimTiming {
  std::chrono::milliseconds every{std::chrono::seconds(5)};  // after each pass ends
  std::chrono::milliseconds limit{std::chrono::seconds(60)};  // silence that loses a lease
};

// Takes back the client leases silent for `limit`, publishing
// "gpu.reclaimed" for each; runs until the engine stops.
boost::asio::awaitable<void> gpu_reclaim_task(std::shared_ptr<api::AppState> state, ReclaimTiming timing = {});

// POST /engine/v1/gpu/lease, .../lease/{id}/beat, DELETE .../lease/{id},
// POST /engine/v1/gpu/free, GET /engine/v1/gpu and GET /engine/v1/hardware.
void register_routes(api::Router& router);

}  // namespace tessivar::gpu_api
