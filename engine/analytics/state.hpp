// analytics/state: AnalyticsStore, the usage-analytics member of the engine
// state: the sender's wake-up signal and, behind one mutex, the consent
// record, the analytics folder and the queue of events not yet sent; the
// queue's limits; and how start-up builds it from the two files.
#pragma once

#include "records/api/analytics.hpp"
#include "runtime/notify.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tessivar::analytics {

using records::api::Event;
using StateFile = records::api::AnalyticsStateFile;

inline constexpr const char* kGranted = "granted";  // the only consent that allows events

inline constexpr const char* kFolder = "analytics";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kQueueFile = "queue.jsonl";
inline constexpr std::uint64_t kQueueMaxAgeMs = 432'000'000;  // five days
inline constexpr std::size_t kQueueMaxEvents = 5000;

struct AnalyticsState {
  StateFile record;
  std::filesystem::path folder;  // <engine folder>/analytics
  std::deque<Event> queue;       // oldest first
  std::deque<Event> recent;      // the last ones sent; in memory only
};

struct AnalyticsStore {
  explicit AnalyticsStore(AnalyticsState s) : state(std::move(s)) {}

  runtime::Notify wake;  // wakes the sender; raised after the mutex is released
  std::mutex mutex;
  AnalyticsState state;
};

// Drops the events older than five days before `now_ms` by their time
// property (an event without a whole, non-negative time counts as 0), then
// all but the newest kQueueMaxEvents. True when anything was dropped.
bool prune_queue(AnalyticsState& state, std::uint64_t now_ms);

// Replaces queue.jsonl with the queue, one compact line per event. A failure
// is dropped: memory stays authoritative and the next rewrite repairs it.
void save_queue(const AnalyticsState& state);

// Consent from state.json; the queue from queue.jsonl only under consent
// "granted", pruned and rewritten when pruning dropped anything; otherwise
// queue.jsonl is deleted. Creates the analytics folder.
AnalyticsState load_state(const std::filesystem::path& engine_dir, std::uint64_t now_ms);

std::shared_ptr<AnalyticsStore> load_at_start(const std::filesystem::path& engine_dir, std::uint64_t now_ms);

}  // namespace tessivar::analytics
