// gateway/access: what every /v1 request of the gateway passes (bearer
// token, registry, origin, consent, scope, the per-minute window) with the
// use counters it keeps; GET /v1/models; the per-app slots of running chat
// and image requests; the grants' rows in the settings view; and the
// writing of grants.json.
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
// request and saves the grants when it passes.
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
  bool finished = false;

  // Ends the request, once: it leaves the answer senders and chat tasks and
  // the app's count goes down; unfinished, its task is aborted and
  // gateway.cancel published, after unlocking.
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

// grants.json's bytes, numbered in the order they were taken.
struct GrantsSnapshot {
  std::uint64_t number = 0;
  std::string bytes;
};
// With the record locked: the grants as they are now; none without a
// gateway folder.
std::optional<GrantsSnapshot> grants_snapshot(const GatewayStore& store, GatewayRecord& record);
// After unlocking: hands the snapshot to the file's writer, which writes it
// on the blocking pool; nobody waits for it and failures are ignored.
void save_grants(GatewayStore& store, std::optional<GrantsSnapshot> snapshot);

}  // namespace tessivar::gateway
