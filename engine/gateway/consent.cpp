/*
 * Turns an outside app's authorization request into an open consent request and tells the user
 * about it through an event. auth_request first checks the body without touching the store, then
 * looks the app up under the lock. An unknown app gets one bounded wait for a newer registry.
 * open_request then repeats the registry check and does the rest under a single lock, so the caps
 * and the insertion see the same record. Events and replies are made from its result once the lock
 * is released.
 */
#include "gateway/consent.hpp"

#include "crypto/uuid.hpp"
#include "gateway/codes.hpp"
#include "gateway/front.hpp"
#include "gateway/state.hpp"
#include "json/instances.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

namespace tessivar::gateway {

namespace asio = boost::asio;

namespace {

using records::gateway::AuthRequestBody;

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs 43
// characters, so nothing shorter can be a full digest.
constexpr std::size_t kMinChallenge = 43;
constexpr std::size_t kMaxChallenge = 128;
constexpr std::size_t kMaxClientId = 64;

api::Reply bad_consent_request(std::string_view message) { return api_error(400, "invalid_request", message); }

// Waits until the registry is replaced or `limit` passes. The waiter is
// queued on `changed` at once, before the caller announces what it waits
// for, so a refresh that lands at any moment after that wakes it. The
// wake-up arrives on the caller's executor (a connection's strand), where
// the timer lives.
class RegistryWait {
 public:
  // timer_ must exist before the waiter is queued, because the handler captures a copy of the
  // pointer. That copy keeps the timer alive even if the handler runs after this object is gone.
  RegistryWait(runtime::Notify& changed, const asio::any_io_executor& ex, std::chrono::milliseconds limit)
      : timer_(std::make_shared<asio::steady_timer>(ex, limit)) {
    changed.async_wait(asio::bind_cancellation_slot(
        stop_.slot(), asio::bind_executor(ex, [timer = timer_](boost::system::error_code ec) {
          // A cancelled waiter arrives with an error and leaves the timer alone; only a real
          // notification ends the wait early.
          if (!ec) timer->cancel();
        })));
  }
  ~RegistryWait() { stop_.emit(asio::cancellation_type::terminal); }
  RegistryWait(const RegistryWait&) = delete;
  RegistryWait& operator=(const RegistryWait&) = delete;

  // as_tuple hands back the timer's error as a value, so a wake-up by cancel() does not throw. The
  // value is dropped because elapsed and woken lead to the same next step: the caller reads the
  // registry again.
  asio::awaitable<void> until_changed() { (void)co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable)); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  asio::cancellation_signal stop_;  // takes the waiter off the queue when the time is up
};

// Name, purpose, type and access come from the registry's entry, so the user is shown what was
// registered and not what the caller says of itself. A missing publisher or origin is sent as
// null, which keeps the key present.
nlohmann::json consent_event(const std::string& id, const ConsentRequest& request, const RegistryApp& app,
                             std::int64_t expires_at) {
  return {{"requestId", id},
          {"clientId", app.client_id},
          {"name", app.name},
          {"purpose", app.purpose},
          {"type", app.type},
          {"publisher", app.publisher ? nlohmann::json(*app.publisher) : nlohmann::json(nullptr)},
          {"access", app.access},
          {"scopes", request.scopes},
          {"userCode", request.user_code},
          {"origin", request.origin ? nlohmann::json(*request.origin) : nlohmann::json(nullptr)},
          {"logoHash", app.logo_hash},
          {"expiresAt", expires_at}};
}

// What steps 6 to 11 end with: an answer, the refusal of an unknown app
// (with its event), or the request opened.
struct Refused {};
// Holds copies, since the request itself moves into the record and may be changed or erased by
// others once the lock is released.
struct Opened {
  std::string id;
  std::string user_code;
  nlohmann::json event;
};
using OpenOutcome = std::variant<api::Reply, Refused, Opened>;

// With the record locked.
OpenOutcome open_request(GatewayStore& store, GatewayRecord& r, const AuthRequestBody& body,
                         const std::optional<std::string>& origin) {
  const GatewayTiming& t = store.timing;
  std::int64_t now = t.now_ms();
  // Checked again although auth_request has done so: during the wait the user may have signed out
  // or the registry may have been replaced or expired.
  auto gate = current_registry(r, now);
  if (!gate) return std::move(gate).error();
  const RegistryApp* found = find_app(gate->registry->apps, body.client_id);
  if (found == nullptr) return Refused{};
  RegistryApp app = *found;
  if (auto refused = check_origin(app, origin)) return std::move(*refused);

  // Leaving scopes out asks for everything the app is registered for. An explicit empty list is
  // different and is refused below; all_of is true for an empty list, hence the separate empty()
  // test.
  std::vector<std::string> scopes = body.scopes ? *body.scopes : app.scopes;
  bool registered = std::all_of(scopes.begin(), scopes.end(), [&](const std::string& s) {
    return std::find(app.scopes.begin(), app.scopes.end(), s) != app.scopes.end();
  });
  if (scopes.empty() || !registered) {
    return api_error(403, "scope_not_allowed", app.name + " is registered for: " + joined(app.scopes, ", ") + ".");
  }

  // Dropping expired and denied requests before counting keeps them from using up the caps. A
  // request exactly request_life_ms old is already expired.
  std::erase_if(r.requests, [&](const auto& entry) {
    return now - entry.second.created_at >= t.request_life_ms || entry.second.decision == Decision::kDenied;
  });
  auto own = std::count_if(r.requests.begin(), r.requests.end(),
                           [&](const auto& entry) { return entry.second.client_id == app.client_id; });
  // With a cap of 3 per app, the third request opens while two are counted and the fourth is
  // refused. The total cap applies across apps, whichever of them asks.
  if (r.requests.size() >= kMaxOpenRequests || static_cast<std::size_t>(own) >= kMaxOpenRequestsPerApp) {
    return api_error(429, "rate_limited", "Too many open connection requests. Answer the one in Tessivar Hub first.");
  }

  ConsentRequest request;
  request.client_id = app.client_id;
  request.scopes = std::move(scopes);
  request.code_challenge = body.code_challenge;
  request.user_code = user_code();
  request.origin = origin;
  request.created_at = now;
  std::string id = crypto::uuid_v4_hyphenated();
  // The event has to be built here, before the next statement moves both id and request into the
  // map.
  Opened opened{id, request.user_code, consent_event(id, request, app, now + t.request_life_ms)};
  r.requests.insert_or_assign(std::move(id), std::move(request));
  return opened;
}

}  // namespace

std::string joined(const std::vector<std::string>& words, std::string_view gap) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += gap;
    out += words[i];
  }
  return out;
}

api::Reply oauth_error(std::uint16_t status, std::string_view code, std::string_view message) {
  return api::json_reply({{"error", code}, {"error_description", message}}, status);
}

std::string user_code() {
  std::string bytes = random_bytes(6);
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 3) code += '-';
    // The mask keeps the low five bits, 0 to 31, so the alphabet must stay exactly 32 characters
    // long. Each character then comes from 8 of the 256 byte values and all are equally likely.
    // Byte 0x25 gives index 5, which is F.
    code += kCodeAlphabet[static_cast<unsigned char>(bytes[i]) & 0x1f];
  }
  return code;
}

asio::awaitable<api::Reply> auth_request(GatewayStore& store, std::optional<std::string> origin, std::string bytes) {
  auto body = json::read<AuthRequestBody>(bytes);
  if (!body)
    co_return bad_consent_request("Send client_id, code_challenge and code_challenge_method \"S256\" as JSON.");
  std::size_t challenge = body->code_challenge.size();
  // A missing method counts as S256; any other value, including plain, is refused.
  if (body->code_challenge_method.value_or("S256") != "S256" || challenge < kMinChallenge ||
      challenge > kMaxChallenge) {
    co_return bad_consent_request(
        "code_challenge must be the base64url SHA-256 of a 43-128 character code_verifier (method S256).");
  }
  if (body->client_id.size() > kMaxClientId) co_return bad_consent_request("client_id is not valid.");

  // This first look only decides whether to wait. Without a current registry the 503 goes out at
  // once.
  auto listed = store.with([&](GatewayRecord& r) -> Result<bool, api::Reply> {
    auto gate = current_registry(r, store.timing.now_ms());
    if (!gate) return Err(std::move(gate).error());
    return find_app(gate->registry->apps, body->client_id) != nullptr;
  });
  if (!listed) co_return std::move(listed).error();
  if (!*listed) {
    // The link task answers gateway.lookup with a refresh for this id.
    RegistryWait wait(store.changed(), co_await asio::this_coro::executor, store.timing.lookup_wait);
    if (store.publish) store.publish("gateway.lookup", {{"clientId", body->client_id}});
    co_await wait.until_changed();
  }

  OpenOutcome outcome = store.with([&](GatewayRecord& r) { return open_request(store, r, *body, origin); });
  if (auto* reply = std::get_if<api::Reply>(&outcome)) co_return std::move(*reply);
  if (std::holds_alternative<Refused>(outcome)) {
    if (store.publish) {
      store.publish("gateway.refused", {{"clientId", body->client_id}, {"reason", "app_not_registered"}});
    }
    co_return api_error(403, "app_not_registered",
                        "This app is not registered or not approved for your Tessivar account.");
  }
  auto& opened = std::get<Opened>(outcome);
  // Published only after the request is stored, so whoever reacts to the event can already find it
  // in the record.
  if (store.publish) store.publish("gateway.consent", std::move(opened.event));
  co_return api::json_reply({{"request_id", opened.id},
                             {"user_code", opened.user_code},
                             {"expires_in", store.timing.request_life_ms / 1000},
                             {"interval", 2}});
}

}  // namespace tessivar::gateway
