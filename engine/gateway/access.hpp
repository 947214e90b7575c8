// gateway/access: what every /v1 request of the gateway passes (bearer
// token, registry, origin, consent, scope, the per-minute window) with the
// use counters it keeps; GET /v1/models; the per-app slots of running chat
// and image requests; and the grants' rows in the settings view.
#pragma once

#include "api/http/message.hpp"
#include "base/result.hpp"
#include "records/api/gateway.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::runtime {
class Notify;
}

namespace tessivar::gateway {

struct GatewayRecord;
class GatewayStore;

using records::gateway::Grant;
using records::gateway::GrantRow;
using records::gateway::RegistryApp;
using records::gateway::RegistryLimits;

// What a passed access check hands the endpoint: copies of the app's entry
// and of the registry's limits.
struct AppAccess {
  RegistryApp app;
  RegistryLimits limits;
};

// The check of a /v1 request; `scope` none for the model list. Counts the
// request in the app's grant (which grants.json keeps) when it passes.
Result<AppAccess, api::Reply> check_access(GatewayStore& store, const api::Request& req,
                                           const std::optional<std::string>& origin,
                                           std::optional<std::string_view> scope);

// GET /v1/models.
api::Reply models_list(GatewayStore& store, const api::Request& req, const std::optional<std::string>& origin);

// One admitted chat or image request of an app, holding one of the app's
// slots until the request ends.
struct RequestSlot {
  std::string request_id;  // "app-" and a hyphenated UUID
  std::string client_id;
  std::shared_ptr<GatewayStore> store;
  // Notified when the gateway is reset (switched off, the engine stops):
  // the request's waits end and it is dropped unfinished.
  std::shared_ptr<runtime::Notify> reset;
  bool finished = false;

  // Ends the request, once: the app's count goes down; unfinished,
  // gateway.cancel is published after unlocking.
  void release();
};

// A slot when the app runs fewer than `limit` requests, else the 429.
Result<RequestSlot, api::Reply> admit_request(const std::shared_ptr<GatewayStore>& store, const std::string& client_id,
                                              std::uint32_t limit);

// The UTC date of a Unix time in ms, "YYYY-MM-DD".
std::string day_text(std::int64_t ms);

// With the record locked: the user's grant of the app, or null.
Grant* find_grant(GatewayRecord& record, const std::string& user_id, const std::string& client_id);

// With the record locked: the signed-in user's grants as the settings
// view lists them, today's count only for a grant used `today`.
std::vector<GrantRow> grant_rows(const GatewayRecord& record, const std::string& today);

}  // namespace tessivar::gateway
