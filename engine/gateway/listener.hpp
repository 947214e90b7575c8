// gateway/listener: the gateway's own loopback listener for outside apps.
// Owns its start, the bind that waits for a taken port, and its router: the
// request front as the guard, every method of every path to the route
// table. It shares the main listener's connection loop and limits, but none
// of its guard, client registry or activity marking: gateway requests do
// not keep the engine from its idle exit.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tessivar::gateway {

struct GatewayRecord;

// With the gateway's record locked: spawns the listener task on the store's
// executor unless a handle is kept, also that of a listener that has ended
// (only reset clears it).
void start_server(GatewayRecord& record, const std::shared_ptr<api::AppState>& state);

// The listener task: binds 127.0.0.1 and the store's port, storing the
// port-in-use text and trying again after each failure, then serves until
// serving fails or the task is aborted.
boost::asio::awaitable<void> serve(std::shared_ptr<api::AppState> state);

std::shared_ptr<const api::Router> listener_router(std::shared_ptr<api::AppState> state);

}  // namespace tessivar::gateway
