// gpu_api: the GPU as the apps reach it. Owns the lease routes (take, beat,
// release, free), the clearing of the GPU when a grant switches the kind of
// work, the background task that takes back silent leases, and the hardware
// and GPU status routes. The switch itself is in gpu_api/switch.hpp, so the
// route table does not compile the queue's records.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace tessivar::api {
class Router;
struct AppState;
}  // namespace tessivar::api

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
