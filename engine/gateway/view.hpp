// gateway/view: the gateway settings view that the engine's gateway routes
// answer with: the switch and the listener, the signed-in user's registry
// and grants, and the open consent requests.
#pragma once

#include "records/api/gateway.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tessivar::gateway {

struct GatewayRecord;
class GatewayStore;

using records::gateway::GatewayView;
using records::gateway::PendingRow;

// With the record locked: the signed-in user's granted client ids (in the
// grants' order), less those the user's own registry lists with an access
// other than "public". Empty with nobody signed in.
std::vector<std::string> public_client_ids(const GatewayRecord& record);

// With the record locked.
GatewayView build_view(const GatewayStore& store, const GatewayRecord& record);
// build_view under the lock.
GatewayView view(GatewayStore& store);
// Compact, in the view's key order.
std::string write_view(const GatewayView& view);

}  // namespace tessivar::gateway
