/*
 * Decides whether a paired phone is served and keeps the lists that decide it. An access check
 * reads the switch, the signed-in account and the device object, then looks the device up; one
 * found in neither list gets a short-lived request held in memory. A later decision takes that
 * request out and moves the device to the allowed or refused list of the account that asked. The
 * settings and the pending requests have a lock each, and no function here holds both at once.
 * Changes to the settings are saved while their lock is held, and successful hub actions then
 * publish "phone.changed".
 */
#include "phone_link/pairing.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "base/ascii.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "crypto/uuid.hpp"
#include "phone_link/state.hpp"
#include "runtime/events.hpp"
#include "runtime/notify.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tessivar::phone_link {

namespace {

constexpr std::size_t kMinDeviceId = 8;
constexpr std::size_t kMaxDeviceId = 64;

void announce_changed(api::AppState& state) {
  runtime::publish(state.events, "phone.changed", nlohmann::json::object());
}

// C0, DEL and C1.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Both bounds are inclusive: 8 and 64 bytes pass, 7 and 65 do not. check_access applies this
// before request_pairing, which does not test the id again.
bool valid_device_id(std::string_view id) {
  if (id.size() < kMinDeviceId || id.size() > kMaxDeviceId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return ascii::is_alnum_or(c, "-"); });
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Erases every entry with the id, so a push_back right after it leaves exactly one.
void drop_phone(std::vector<Phone>& phones, std::string_view id) {
  std::erase_if(phones, [&](const Phone& p) { return p.id == id; });
}

// Allowed when the account lists the phone, with its last use refreshed;
// refused devices come first, so one in both lists stays refused. None:
// the device is unpaired under this account.
std::optional<Pairing> known_device(PhoneLinkStore& store, const std::string& sub, const std::string& device_id,
                                    std::uint64_t now) {
  // Lookup and refresh share one hold of the lock, so no decision or removal can fall between
  // them.
  return store.settings.with([&](Settings& s) -> std::optional<Pairing> {
    if (auto denied = s.denied.find(sub); denied != s.denied.end() && holds(denied->second, device_id))
      return Pairing::kDenied;
    // find, not operator[], so asking about an unknown account adds no empty list to the settings.
    auto phones = s.phones.find(sub);
    if (phones == s.phones.end()) return std::nullopt;
    auto phone =
        std::find_if(phones->second.begin(), phones->second.end(), [&](const Phone& p) { return p.id == device_id; });
    if (phone == phones->second.end()) return std::nullopt;
    // A last use later than now counts as no time passed.
    if (!phone->last_used_at || (now > *phone->last_used_at && now - *phone->last_used_at > kLastUsedStepMs)) {
      // With a step of 60,000 ms, a last use of 1,000,000 is kept at 1,060,000 and rewritten from
      // 1,060,001 on. A phone without a last use gets one at its first request.
      phone->last_used_at = now;
      // A lost refresh costs nothing: memory keeps it for the next save.
      (void)save_file(store, s);
    }
    return Pairing::kAllowed;
  });
}

}  // namespace

// The switch and the sign-in are tested before the params, so a malformed request still gets
// kAccessOff while the link is off. A malformed device is refused without filing a pairing
// request.
std::optional<std::string_view> check_access(api::AppState& state, const nlohmann::json& params) {
  // A switch between this read and the pairing below is not noticed here.
  if (!state.phone->settings.with([](const Settings& s) { return s.enabled; })) return kAccessOff;
  std::optional<std::string> sub = account::user_sub(*state.account);
  if (!sub) return kAccessOff;

  if (!params.is_object()) return kDenied;
  auto device = params.find("device");
  if (device == params.end() || !device->is_object()) return kDenied;
  auto id = device->find("id");
  if (id == device->end() || !id->is_string() || !valid_device_id(id->get_ref<const std::string&>())) return kDenied;
  // Stays empty when the name is missing or not a string; clean_device_name then turns it into
  // "Phone". The view points into params, which outlives the call.
  std::string_view raw_name;
  if (auto name = device->find("name"); name != device->end() && name->is_string())
    raw_name = name->get_ref<const std::string&>();

  switch (request_pairing(state, *sub, id->get<std::string>(), raw_name)) {
    case Pairing::kAllowed: return std::nullopt;
    case Pairing::kDenied: return kDenied;
    case Pairing::kAwaiting: return kAwaiting;
  }
  return kDenied;
}

Pairing request_pairing(api::AppState& state, const std::string& sub, const std::string& device_id,
                        std::string_view raw_name) {
  PhoneLinkStore& store = *state.phone;
  // One clock reading serves the refresh, the expiry test and the new request's deadline.
  const std::uint64_t now = store.now();
  if (auto known = known_device(store, sub, device_id, now)) return *known;

  // The settings lock is released: the pending lock never waits inside it.
  store.pending.with([&](std::vector<PairingRequest>& pending) {
    // Expired requests go first, so they neither take a slot nor count as waiting. A request made
    // at 1,000,000 ends at exactly 1,300,000, the same boundary apply_decision uses.
    std::erase_if(pending, [&](const PairingRequest& r) { return now >= r.expires_at; });
    bool waiting = std::any_of(pending.begin(), pending.end(),
                               [&](const PairingRequest& r) { return r.user_id == sub && r.device_id == device_id; });
    // A phone that asks again while its request is live causes no second event and does not extend
    // the deadline.
    if (waiting) return;
    // Requests are appended, so the front is the oldest: a sixth pushes out the first, whichever
    // account it belongs to.
    if (pending.size() >= kMaxPending) pending.erase(pending.begin());
    PairingRequest request{
        {crypto::uuid_v4(), device_id, clean_device_name(raw_name), saturating::add(now, kRequestLifeMs)}, sub};
    // Inside the lock and before the append: a status the event prompts
    // waits for the lock and then finds the request listed.
    runtime::publish(
        state.events, "phone.consent",
        nlohmann::json{
            {"deviceName", request.device_name}, {"expiresAt", request.expires_at}, {"requestId", request.request_id}});
    pending.push_back(std::move(request));
  });
  return Pairing::kAwaiting;
}

// Both stores hand back the old value, so repeating the same flag and error, as a failing link
// does on each retry, announces nothing.
void publish_changed(api::AppState& state, bool connected, std::optional<std::string> error) {
  PhoneLinkStore& store = *state.phone;
  bool was = store.connected.exchange(connected);
  bool same_error = store.last_error.with([&](std::optional<std::string>& last) {
    // The comparison must come before the move, which takes the error's value away.
    bool same = last == error;
    last = std::move(error);
    return same;
  });
  if (was == connected && same_error) return;
  announce_changed(state);
}

// Controls go before the trim, so spaces they were hiding at the ends are trimmed too. A tab
// inside is removed, not replaced: "My\tPhone" becomes "MyPhone".
std::string clean_device_name(std::string_view raw) {
  std::string kept;
  for (std::size_t i = 0; i < raw.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(raw, i, cp);
    if (n == 0) {  // not UTF-8: the byte goes with the controls
      ++i;
      continue;
    }
    if (!is_control(cp)) kept.append(raw.substr(i, n));
    i += n;
  }
  // The cut counts characters, not bytes, so it does not split a multi-byte one.
  std::string name(utf8::first_chars(utf8::trim_space(kept), kMaxDeviceNameChars));
  return name.empty() ? "Phone" : name;
}

Status<std::string> switch_link(api::AppState& state, bool on) {
  PhoneLinkStore& store = *state.phone;
  auto saved = store.settings.with([&](Settings& s) {
    s.enabled = on;
    return save_file(store, s);
  });
  // A failed save returns before the requests are dropped, the link is woken or the event is
  // published.
  if (!saved) return saved;
  if (!on) store.pending.with([](std::vector<PairingRequest>& pending) { pending.clear(); });
  // Every wait queued now learns of the switch; a task busy elsewhere finds
  // the kept wake-up at its next wait.
  store.wake().notify_all();
  store.wake().notify_one();
  announce_changed(state);
  return Ok{};
}

// The request is taken out before anything is saved, so a second decision on the same id gets
// kExpired, and after a failed save the phone has to ask again.
Status<DecisionFailure> apply_decision(api::AppState& state, std::string_view request_id, bool allow) {
  PhoneLinkStore& store = *state.phone;
  const std::uint64_t now = store.now();
  auto taken = store.pending.with([&](std::vector<PairingRequest>& pending) -> std::optional<PairingRequest> {
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const PairingRequest& r) { return r.request_id == request_id && now < r.expires_at; });
    if (it == pending.end()) return std::nullopt;
    PairingRequest r = std::move(*it);
    pending.erase(it);
    return r;
  });
  if (!taken) return Err(DecisionFailure{DecisionFault::kExpired, {}});

  // The lists of the account that asked, whoever is signed in now.
  auto saved = store.settings.with([&](Settings& s) {
    if (allow) {
      std::vector<Phone>& phones = s.phones[taken->user_id];
      // The old entry goes first, so a phone allowed again is listed once, under its current name.
      drop_phone(phones, taken->device_id);
      phones.push_back(Phone{taken->device_id, taken->device_name, now, std::nullopt});
      // known_device looks at refused devices first; an id left here would keep the newly allowed
      // phone out.
      if (auto denied = s.denied.find(taken->user_id); denied != s.denied.end())
        std::erase(denied->second, taken->device_id);
    } else {
      std::vector<std::string>& denied = s.denied[taken->user_id];
      if (!holds(denied, taken->device_id)) denied.push_back(taken->device_id);
    }
    return save_file(store, s);
  });
  if (!saved) return Err(DecisionFailure{DecisionFault::kSaveFailed, std::move(saved).error()});
  announce_changed(state);
  return Ok{};
}

// A forgotten device is in neither list, so its next request files a new pairing request. Waiting
// requests are not touched.
Status<std::string> remove_device(api::AppState& state, const std::string& sub, std::string_view device_id) {
  PhoneLinkStore& store = *state.phone;
  auto saved = store.settings.with([&](Settings& s) {
    if (auto phones = s.phones.find(sub); phones != s.phones.end()) drop_phone(phones->second, device_id);
    if (auto denied = s.denied.find(sub); denied != s.denied.end()) std::erase(denied->second, device_id);
    return save_file(store, s);
  });
  if (!saved) return saved;
  announce_changed(state);
  return Ok{};
}

}  // namespace tessivar::phone_link
