/*
 * A sync runs in a fixed order: an access token, the public client ids from the gateway record,
 * one GET to the backend, the check of the signed envelope, then the change of the record. The
 * record is locked twice, for reading the ids and for the change, and is free during the network
 * waits. The signed-in user can therefore differ by the time the answer arrives, so the second
 * hold compares user ids before it changes anything. sync_registry hands its error to the caller,
 * while refresh_registry stores and announces it.
 */
#include "gateway_link/sync.hpp"

#include "account/account.hpp"
#include "account/token.hpp"
#include "api/app_state.hpp"
#include "files/state_file.hpp"
#include "gateway/front.hpp"
#include "gateway/registry.hpp"
#include "gateway/state.hpp"
#include "json/instances.hpp"
#include "net/body.hpp"
#include "net/form.hpp"
#include "net/http_client.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

namespace tessivar::gateway_link {

namespace asio = boost::asio;
using gateway::GatewayRecord;
using gateway::GatewayStore;

namespace {

constexpr std::chrono::seconds kSyncLimit{20};  // the whole exchange, body included
// body_failure spells this limit out as 4 MiB, so the two change together.
constexpr std::size_t kMaxRegistryBytes = 4 * 1024 * 1024;

constexpr const char* kSignedOut = "Sign in to Tessivar Hub to load your apps.";
constexpr const char* kUnreachable = "Could not load your apps: ";
constexpr const char* kUnreadable = "Could not read your apps: ";
constexpr const char* kOtherAccount = "The app registry belongs to another account.";

// Sorted by bytes, each once, the first kMaxPublicIds.
std::vector<std::string> ids_to_send(std::vector<std::string> ids) {
  // std::unique drops only neighbours, so the sort has to come first: b, a, b becomes a, b. Above
  // the limit the ids that sort last are left out, wherever they came from.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kMaxPublicIds) ids.resize(kMaxPublicIds);
  return ids;
}

// Each id is one encoded item: an id that came from an outside app's
// consent request cannot add a query member or cut the address short in
// the request that carries the user's token.
std::string registry_url(const std::string& backend, const std::vector<std::string>& ids) {
  // The ids a and b give "/apps/registry?public=a,b"; an empty list gives the address without a
  // query.
  std::string url = backend + "/apps/registry";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    url += i == 0 ? "?public=" : ",";
    url += net::path_segment_encode(ids[i]);
  }
  return url;
}

std::string body_failure(const net::BodyError& error) {
  if (error.fault == net::BodyFault::kTooLarge) return "the answer is larger than 4 MiB";
  return error.message;
}

// The new registry's apps keep their consent requests and tokens; the
// others lose them.
void prune_left_apps(GatewayRecord& record, const gateway::Registry& registry) {
  // The set holds its own copies of the ids. A registry without apps leaves it empty, and then
  // every request and token goes.
  std::set<std::string, std::less<>> kept;
  for (const auto& app : registry.apps) kept.insert(app.client_id);
  std::erase_if(record.requests, [&](const auto& entry) { return !kept.contains(entry.second.client_id); });
  std::erase_if(record.tokens, [&](const auto& entry) { return !kept.contains(entry.second.client_id); });
}

// With the record locked. A failed write leaves the older copy for the next
// start; the registry in force is the new one all the same.
void save_copy(const GatewayStore& store, const gateway::SignedRegistry& signed_registry) {
  // A store without a directory keeps its registry in memory only.
  if (!store.dir) return;
  (void)files::write(*store.dir / gateway::kRegistryFile, json::write_pretty(signed_registry),
                     files::WriteOptions{.temp = files::TempName::kStem});
}

// Steps 4 to 6: the exchange and the envelope it brings.
asio::awaitable<Result<gateway::SignedRegistry, std::string>> fetch_envelope(const std::string& url,
                                                                             const std::string& token) {
  auto client = net::ClientBuilder().total_timeout(kSyncLimit).build(co_await asio::this_coro::executor);
  if (!client) co_return Err(kUnreachable + client.error().message);
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + token});
  auto opened = co_await client->open(std::move(request));
  if (!opened) co_return Err(kUnreachable + opened.error().message);
  int status = opened->status();
  // Tested before the general range so that the user is told to sign in; a 404 gives "Could not
  // load your apps (HTTP 404)."
  if (status == 401) co_return Err(std::string("Sign in again to refresh your apps."));
  if (status < 200 || status > 299) co_return Err("Could not load your apps (HTTP " + std::to_string(status) + ").");
  auto body = co_await net::read_body(*opened, net::BodyLimits{.max_bytes = kMaxRegistryBytes});
  if (!body) co_return Err(kUnreadable + body_failure(body.error()));
  // This settles only the shape of the envelope; sync_registry has its content checked under the
  // registry key.
  auto envelope = json::read<gateway::SignedRegistry>(body->bytes);
  if (!envelope) co_return Err(kUnreadable + envelope.error().text());
  co_return std::move(*envelope);
}

}  // namespace

asio::awaitable<Status<std::string>> sync_registry(api::AppState& state, std::vector<std::string> extra) {
  GatewayStore& store = *state.gateway;
  auto token = co_await account::access_token(*state.account);
  if (!token) {
    // A refused token means the user has to sign in, so it gets the fixed text; other failures
    // keep their own message.
    if (token.error().kind == FailureKind::refused) co_return Err(std::string(kSignedOut));
    co_return Err(std::move(token).error().message);
  }

  // The ids are copied out under the lock, so the record is not held during the request.
  std::vector<std::string> ids = store.with([](GatewayRecord& r) { return public_client_ids(r); });
  // Joined before ids_to_send runs, so an id present in both lists counts once towards the limit.
  ids.insert(ids.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  auto envelope =
      co_await fetch_envelope(registry_url(state.account->config.backend_url, ids_to_send(std::move(ids))), *token);
  if (!envelope) co_return Err(std::move(envelope).error());

  auto registry = gateway::load_registry(*envelope, gateway::registry_key());
  if (!registry) {
    // Only a failed check is stored here; earlier failures are just returned, and refresh_registry
    // stores them for its callers.
    gateway::set_registry_error(store, registry.error());
    co_return Err(std::move(registry).error());
  }

  // The comparison and the change share one hold of the lock, so the user cannot change between
  // them. A record without a user id is refused as well.
  bool ours = store.with([&](GatewayRecord& r) {
    if (!r.user_id || *r.user_id != registry->user_id) return false;
    // Pruning reads the registry and so comes before the move below.
    prune_left_apps(r, *registry);
    r.registry = std::move(*registry);
    r.registry_error.reset();
    save_copy(store, *envelope);
    return true;
  });
  if (!ours) co_return Err(std::string(kOtherAccount));
  // Reached after the lock is free, so a woken waiter does not run into this function's own hold.
  store.changed().notify_all();
  gateway::publish_changed(store);
  co_return Ok{};
}

asio::awaitable<void> refresh_registry(api::AppState& state, std::vector<std::string> extra) {
  auto synced = co_await sync_registry(state, std::move(extra));
  // sync_registry has already announced a success, so a second event is not sent.
  if (synced) co_return;
  gateway::set_registry_error(*state.gateway, std::move(synced).error());
  gateway::publish_changed(*state.gateway);
}

}  // namespace tessivar::gateway_link
