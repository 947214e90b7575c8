// analytics/state: UsageSharing, the usage-analytics member of the engine
// state: the user's decision to share usage data (analytics/state.json), the
// events waiting to be sent (analytics/queue.jsonl) and the ones sent lately,
// behind one lock, with the sender's wake-up signal. Owns the queue's limits,
// the standard properties every queued event carries, the write-through to
// both files, consent decisions, and how start-up builds it.
#pragma once

#include "base/clock.hpp"
#include "files/state_file.hpp"
#include "records/api/analytics.hpp"
#include "runtime/guarded.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::runtime {
class Notify;
}

namespace tessivar::analytics {

using records::api::Event;
using StateFile = records::api::AnalyticsStateFile;
using Properties = std::map<std::string, nlohmann::json>;
// Unix ms; tests set the time by hand.
using Clock = std::function<std::uint64_t()>;

inline constexpr const char* kGranted = "granted";  // the only consent that allows events

inline constexpr const char* kFolder = "analytics";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kQueueFile = "queue.jsonl";
inline constexpr std::uint64_t kQueueMaxAgeMs = 432'000'000;  // five days
inline constexpr std::size_t kQueueMaxEvents = 5000;
inline constexpr std::size_t kRecentMaxEvents = 50;
// This many waiting events wake the sender before its minute is up.
inline constexpr std::size_t kWakeAtEvents = 20;

// The record behind the store's lock.
struct SharingState {
  explicit SharingState(std::filesystem::path analytics_folder, Clock clock = clock::unix_ms);
  SharingState(const SharingState&) = delete;
  SharingState& operator=(const SharingState&) = delete;

  StateFile record;
  const std::filesystem::path folder;  // <engine folder>/analytics
  std::deque<Event> queue;             // oldest first
  std::deque<Event> recent;            // the last ones sent, oldest first; in memory only
  const Clock now_ms;
  // state.json with its keep-aside: a file that did not read goes to
  // state.json.bad just before the first save replaces it.
  files::StateFile state_file;
};

// The account key of the last analytics-id lookup that failed, and when
// (the sender's own clock); the sender alone uses it.
struct IdLookup {
  std::optional<std::string> key;
  std::chrono::steady_clock::time_point failed_at{};
};

class UsageSharing {
 public:
  // Builds the state from the two files under `engine_dir` (see load_state).
  explicit UsageSharing(const std::filesystem::path& engine_dir, Clock clock = clock::unix_ms);
  ~UsageSharing();
  UsageSharing(const UsageSharing&) = delete;
  UsageSharing& operator=(const UsageSharing&) = delete;

  // Runs f on the state under the lock. Only in-memory work and the small
  // file writes below happen there: never a network wait, never another lock.
  template <class F>
  auto with(F&& f) {
    return state_.with(std::forward<F>(f));
  }
  template <class F>
  auto with(F&& f) const {
    return state_.with(std::forward<F>(f));
  }

  // Raised after the lock is released, so the woken sender never waits on it.
  runtime::Notify& wake() { return *wake_; }

  // Under a mutex of its own, never taken with the state lock.
  runtime::Guarded<IdLookup>& id_lookup() { return id_lookup_; }

 private:
  runtime::Guarded<SharingState> state_;
  runtime::Guarded<IdLookup> id_lookup_;
  // Behind a pointer so the many callers of track need no Asio headers.
  const std::unique_ptr<runtime::Notify> wake_;
};

// Who an event is counted for.
struct EventOrigin {
  std::string app;
  std::optional<std::string> app_version;
};

// Replaces `file` through its ".tmp" twin (state.tmp, queue.tmp). Failures
// are dropped: memory stays authoritative and the next write repairs it.
void write_atomic(const std::filesystem::path& file, std::string_view content);

// Writes state.json, pretty, in the record's key order.
void save_state(SharingState& state);

// Replaces queue.jsonl with the queue, one compact line per event.
void save_queue(const SharingState& state);

// Drops the events older than five days before `now_ms` by their time
// property (an event without a whole, non-negative time counts as 0), then
// all but the newest kQueueMaxEvents. True when anything was dropped.
bool prune_queue(SharingState& state, std::uint64_t now_ms);

// Stamps the standard properties over `properties` and queues the event,
// appending one line to queue.jsonl (the whole file when pruning dropped
// anything). False, and nothing kept, without consent. No checks: the
// engine's own events come through here directly.
bool enqueue(SharingState& state, std::string_view name, Properties properties, const EventOrigin& origin);

// The event's $insert_id as text; the empty text when missing or not a text.
std::string insert_id(const Event& event);

// Takes the events with these $insert_id values out of the queue (those
// queued since stay), keeps them among the recently sent when `record_as_sent`,
// and rewrites queue.jsonl even when nothing matched.
void remove_sent(SharingState& state, const std::vector<std::string>& insert_ids, bool record_as_sent);

// Records the user's decision. A grant keeps or makes the device id and
// queues analytics_opted_in the first time; a denial forgets the account
// link, gives the device a new id and discards everything queued or sent.
// A grant wakes the sender once the lock is released.
void set_consent(UsageSharing& store, bool granted, std::string_view source);

// {"available", "consent", "decidedAt", "identified"}; any stored consent
// other than the known words reads as "unset".
nlohmann::json status_json(const UsageSharing& store);
nlohmann::json status_of(const SharingState& state);

// {"event", "properties"} with the properties as stored.
nlohmann::json event_value(const Event& event);
nlohmann::json events_value(const std::deque<Event>& events);
nlohmann::json pending_events(const UsageSharing& store);
nlohmann::json recent_events(const UsageSharing& store);

// Consent from state.json; the queue from queue.jsonl only under consent
// "granted", pruned and rewritten when pruning dropped anything; otherwise
// queue.jsonl is deleted. Creates the analytics folder.
void load_state(SharingState& state);

std::shared_ptr<UsageSharing> load_at_start(const std::filesystem::path& engine_dir, Clock clock = clock::unix_ms);

}  // namespace tessivar::analytics
