// handoffs/store: the handoffs between apps, in memory only. Owns the
// statuses, the store with its one lock (never held across a lookup, a
// publish or a process start), the expiry sweep and its task, and the JSON
// forms of a handoff: the reply, the value, the list and the event.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "records/api/library.hpp"
#include "runtime/guarded.hpp"
#include "runtime/lifecycle.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessivar::handoffs {

using records::api::Handoff;

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kExpired = "expired";

// How long the target has to answer, from creation and again from its accept.
inline constexpr std::uint64_t kAnswerWindowMs = 600'000;
// How long a finished handoff stays listed for its sender after expiresAt.
inline constexpr std::uint64_t kKeepFinishedMs = 3'600'000;

// "pending" and "accepted"; the other four are finished.
bool is_open(std::string_view status);

// The guard counts a running job while the handoff is open, so the engine
// does not exit for idleness while an app still has to answer.
struct HandoffEntry {
  Handoff handoff;
  std::optional<runtime::ActivityGuard> guard;
};

using HandoffMap = std::unordered_map<std::string, HandoffEntry>;

// Keyed by id, with no size limit: the expiry sweep is what empties it.
class HandoffStore : public runtime::Guarded<HandoffMap> {};

// One sweep at `now_ms`: open handoffs whose expiresAt is past become
// "expired" and drop their guard; finished ones whose expiresAt is an hour
// old leave the store. Gives copies of the expired ones, in the order found,
// for the caller to publish once the lock is free.
std::vector<Handoff> sweep(HandoffStore& store, std::uint64_t now_ms);

struct ExpiryTiming {
  std::chrono::milliseconds every{std::chrono::seconds(30)};  // after each sweep ends
  std::function<std::uint64_t()> now_ms;                     // empty: clock::unix_ms
};

// Forever: a fresh wait of `every`, then a sweep and a "handoff" event for
// each handoff it expired.
boost::asio::awaitable<void> expiry_task(std::shared_ptr<api::AppState> state, ExpiryTiming timing = {});

// The handoff's keys in declaration order, as application/json.
api::Reply handoff_reply(Handoff handoff, std::uint16_t status = 200);
// The same keys, sorted: the event's data and the element of lists.
nlohmann::json handoff_value(const Handoff& handoff);
nlohmann::json handoffs_to_array(const std::vector<Handoff>& list);
// "handoff" with the handoff's value, or null when it cannot be built.
void publish_handoff(api::AppState& state, const Handoff& handoff);

}  // namespace tessivar::handoffs
