// gateway_link/sync: fetching the signed app registry of the signed-in
// account from the maker's backend, checking it, and putting it in force:
// apps that left it lose their consent requests and tokens, and the copy
// in registry.json is replaced.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"
#include "gateway/view.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace tessivar::gateway {
struct GatewayRecord;
}

namespace tessivar::gateway_link {

// At most this many client ids go to the backend in one request.
inline constexpr std::size_t kMaxPublicIds = 50;

// The settings view shows them too, so they live with the view.
using gateway::public_client_ids;

// One sync: the public client ids and `extra` sent as the query, the answer
// checked under the registry key and matched to the signed-in user. The
// error is the message for the user; a failed check is also kept as the
// registry error, and every failure leaves the registry in force as it was.
boost::asio::awaitable<Status<std::string>> sync_registry(api::AppState& state, std::vector<std::string> extra);

// sync_registry, a failure kept as the registry error and announced with
// gateway.changed.
boost::asio::awaitable<void> refresh_registry(api::AppState& state, std::vector<std::string> extra);

}  // namespace tessivar::gateway_link
