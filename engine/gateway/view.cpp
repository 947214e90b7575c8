/*
 * Turns the locked gateway record into the settings view and then into its JSON text. build_view
 * copies the record's state, attaches the registry only when it belongs to the signed-in user, and
 * looks up the app of each open request in it. view runs build_view under the store's lock, and
 * code that already holds the lock calls build_view directly.
 */
#include "gateway/view.hpp"

#include "gateway/access.hpp"
#include "gateway/front.hpp"
#include "gateway/registry.hpp"
#include "gateway/state.hpp"
#include "json/instances.hpp"

namespace tessivar::gateway {

namespace {

// With a null app the registry fields keep their defaults, while the request's own fields are
// still filled. A request created at 1,000 with a life of 300,000 expires at 301,000.
PendingRow pending_row(const std::string& id, const ConsentRequest& request, const RegistryApp* app,
                       std::int64_t life_ms) {
  PendingRow row;
  row.request_id = id;
  row.client_id = request.client_id;
  if (app != nullptr) {
    row.name = app->name;
    row.purpose = app->purpose;
    row.type = app->type;
    row.publisher = app->publisher;
    row.access = app->access;
    row.logo_hash = app->logo_hash;
  }
  row.scopes = request.scopes;
  row.user_code = request.user_code;
  row.origin = request.origin;
  row.expires_at = request.created_at + life_ms;
  return row;
}

}  // namespace

std::vector<std::string> public_client_ids(const GatewayRecord& record) {
  if (!record.user_id) return {};
  auto user = record.grants.find(*record.user_id);
  if (user == record.grants.end()) return {};
  // Null when there is no registry or it belongs to another user; then no grant is filtered out.
  // It points into the record, so it is good only under the lock.
  const Registry* own = record.registry && record.registry->user_id == *record.user_id ? &*record.registry : nullptr;
  std::vector<std::string> ids;
  for (const auto& [client_id, grant] : user->second) {
    const RegistryApp* app = own ? find_app(own->apps, client_id) : nullptr;
    // Only a listed, non-public app is dropped; an app the registry lacks stays in.
    if (app != nullptr && app->access != "public") continue;
    ids.push_back(client_id);
  }
  return ids;
}

GatewayView build_view(const GatewayStore& store, const GatewayRecord& r) {
  std::int64_t now = store.timing.now_ms();
  std::int64_t life = store.timing.request_life_ms;
  GatewayView v;
  v.enabled = r.enabled;
  v.running = r.running && !r.error;
  v.port = store.port;
  v.error = r.error;
  v.user_id = r.user_id;
  if (r.registry && r.user_id && r.registry->user_id == *r.user_id) v.registry = r.registry;
  v.registry_error = r.registry_error;
  v.grants = grant_rows(r, day_text(now));
  for (const auto& [id, request] : r.requests) {
    // Expired requests are skipped, not erased, since the record is const here.
    if (request.decision != Decision::kPending || now - request.created_at >= life) continue;
    const RegistryApp* app = v.registry ? find_app(v.registry->apps, request.client_id) : nullptr;
    v.pending.push_back(pending_row(id, request, app, life));
  }
  v.public_client_ids = public_client_ids(r);
  v.is_signed = registry_key().has_value();
  return v;
}

GatewayView view(GatewayStore& store) {
  return store.with([&](GatewayRecord& r) { return build_view(store, r); });
}

std::string write_view(const GatewayView& view) { return json::write_compact(view); }

}  // namespace tessivar::gateway
