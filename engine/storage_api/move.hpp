// storage_api/move: moving the models, packs and runtime folders under a new
// root. Owns the hold on the move flag, the checks of a request that touch
// the disk, the plan with its room check, the worker that renames or copies
// each folder and rolls back a failure, its progress events and the move
// task that runs the worker and reports the end.
#pragma once

#include "api/fwd.hpp"
#include "api/http/error_reply.hpp"
#include "base/result.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "storage/moving.hpp"
#include "storage/storage.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tessivar::storage_api {

using Path = std::filesystem::path;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kBusyMessage = "Wait for downloads, pack setups and model answers to finish, then move.";

// What tests put between the steps of a move or in place of the clock and
// the rename; every empty member is the real thing.
struct MoveSeams {
  std::function<void()> before_flag;  // after the first busy checks
  std::function<void()> planning;     // in the plan's job, before the plan
  std::function<std::error_code(const Path& from, const Path& to)> rename;
  std::function<Clock::time_point()> now;
};
MoveSeams& move_seams();

// Whether a job runs, a GPU lease is active or a pack install holds its slot.
bool busy(api::AppState& state);

// The new root of a request body: trimmed; nothing when no text is left.
std::optional<Path> new_root(const std::optional<std::string>& root);

// Blocking: the target folder made and written to, then the refusal when
// the folders are already where the request wants them.
std::optional<api::ErrorReply> check_new_root(const std::optional<Path>& root);

struct CheckedPlan {
  std::vector<storage::Move> moves;
  std::uint64_t total = 0;
};

// Blocking: the plan for `root`, refused when a target is nested or holds
// files, or when the copies to another disk would not fit there.
Result<CheckedPlan, api::ErrorReply> plan_move(const std::optional<Path>& root);

// The bytes of the moves whose folder lies on another disk than `target_root`.
std::uint64_t cross_disk_bytes(std::span<const storage::Move> moves, const Path& target_root);

// The refusal when `cross_disk` bytes, with a margin of 2 % and 1 GiB, do
// not fit into `free`; unknown free space lets the move go ahead.
std::optional<std::string> space_refusal(std::uint64_t cross_disk, std::optional<std::uint64_t> free);

// Blocking: ends the local model runtime and the image runtime, whose
// files are about to move.
void stop_runtimes(api::AppState& state);

// Publishes one "moving" event unless the last one went out under 250 ms
// before `now` (a clock that went back counts as no time); copied equal to
// total always goes out. `last` becomes `now` when one goes out.
void publish_move_progress(Clock::time_point& last, const runtime::EventBus& events, std::uint64_t copied,
                           std::uint64_t total, std::string_view item, Clock::time_point now);

// Blocking: records the move (storage/move_record), moves every folder of
// the plan in order and then names the new root in location.json; on a
// failure every step is undone, the folders it made above the targets are
// removed and the message comes back. The record goes when it ends.
Status<std::string> move_worker(std::span<const storage::Move> plan, const std::optional<Path>& root,
                                const runtime::EventBus& events);

struct MoveTask {
  // First, so it is dropped last: the end of the job counts as activity
  // only once everything else is over.
  runtime::ActivityGuard job;
  // Before the claim, so the move state outlives it.
  std::shared_ptr<api::AppState> state;
  storage::MoveState::Claim flag;
  std::vector<storage::Move> plan;
  std::optional<Path> root;
  std::uint64_t total = 0;
};

// Runs the worker on the blocking pool, clears the flag, then logs and
// publishes the end.
boost::asio::awaitable<void> run_move(MoveTask task);

}  // namespace tessivar::storage_api
