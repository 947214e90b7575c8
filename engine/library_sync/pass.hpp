// library_sync/pass: the backup task and its pass. Owns the task's rhythm
// (a pass at start, 120 s after the last one ended, 5 s after a library
// change, at once on a wake-up), the pass that copies due library items to
// the library-storage service one at a time, and the rules it decides by:
// plan kinds, failure messages and retry delays.
#pragma once

#include "api/fwd.hpp"
#include "library/item.hpp"
#include "library/scans.hpp"
#include "library_sync/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace boost::asio {
class thread_pool;
}
namespace tessivar::library {
class Library;
}

namespace tessivar::library_sync {

// The wall clock in Unix ms; empty: clock::unix_ms. Tests move it.
using WallClock = std::function<std::uint64_t()>;

struct TaskTiming {
  std::chrono::milliseconds every{std::chrono::seconds(120)};        // after a pass ends
  std::chrono::milliseconds after_change{std::chrono::seconds(5)};   // after "library.changed"
  WallClock unix_ms;
};

// The backup task: passes that never overlap, until the event bus closes.
boost::asio::awaitable<void> run_task(std::shared_ptr<api::AppState> state, TaskTiming timing = {});

// At the engine's stop: asks the task to end and waits up to `limit` for
// it. A task between passes ends at once, one in a pass when it finishes.
// Its waits are kept by the state's bus and wake signal, so a task left
// waiting when the runtime stops could only be torn down from inside them.
void stop_task(api::AppState& state, std::chrono::milliseconds limit = std::chrono::seconds(1));

// One pass; everything it finds goes into the store and out as status events.
boost::asio::awaitable<void> run_pass(api::AppState& state, const WallClock& unix_ms = {});

// library::list_items on the blocking pool; an exception of the job reaches
// the caller.
boost::asio::awaitable<library::Items> list_library(boost::asio::thread_pool& pool,
                                                    std::shared_ptr<library::Library> library);

// The candidates, in order, that have no failure record or whose record's
// retryAt is at or before `now`.
library::Items due_items(const library::Items& candidates,
                         const std::unordered_map<std::string, BackupFailure>& failures, std::uint64_t now);

// Whether the item's upload carries a preview: a video's stored poster, a
// brand's picture stored or inline; nothing else sends one.
bool sends_preview(const library::LibraryItem& item);

// The name under which the plan's kinds list what it backs up.
std::string_view plan_kind(library::ItemKind kind);

// What a failure record shows the user for an item's error.
std::string failure_message(std::string_view error);

// The log line of a failed item: redacted, control characters escaped.
std::string failure_log_line(std::string_view id, std::string_view error, std::uint32_t attempts,
                             std::uint64_t minutes);

// Minutes before an item that failed `attempts` times in a row is tried
// again: 1, 2, 4 ... 256, then 360.
std::uint64_t retry_delay_minutes(std::uint32_t attempts);

}  // namespace tessivar::library_sync
