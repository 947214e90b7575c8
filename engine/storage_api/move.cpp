#include "storage_api/move.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/saturating.hpp"
#include "base/test_hooks.hpp"
#include "base/utf8.hpp"
#include "files/log.hpp"
#include "files/state_file.hpp"
#include "gpu/gpu.hpp"
#include "ollama/supervisor.hpp"
#include "packs/manager.hpp"
#include "pallex/image_runtime.hpp"
#include "paths/compare.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "storage/move_record.hpp"
#include "storage/moving.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace tessivar::storage_api {

namespace {

using storage::Move;
using storage::MoveStep;

// The room a copy to another disk needs beyond its bytes.
constexpr std::uint64_t kMarginBytes = 1'073'741'824;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

Clock::time_point now() {
  const auto& seam = move_seams().now;
  return seam ? seam() : Clock::now();
}

// For a test that kills the engine mid-move (test builds only, see
// base/test_hooks): TESSIVAR_TEST_MOVE_COPY=1 fails every rename as across
// disks, and TESSIVAR_TEST_MOVE_HOLD names a fifo that the worker waits on
// once, when the first folder is renamed or its first chunk copied, until
// the test writes to it or closes it.
bool copy_for_tests() { return test_hooks::build_value("MOVE_COPY", "") == "1"; }

void hold_for_tests() {
  static std::atomic<bool> held{false};
  const std::string fifo = test_hooks::build_value("MOVE_HOLD", "");
  if (fifo.empty() || held.exchange(true)) return;
  auto file = platform::File::open_read(fifo);
  char byte = 0;
  if (file) (void)file->read(&byte, 1);
}

std::error_code rename_folder(const Path& from, const Path& to) {
  if (const auto& seam = move_seams().rename) return seam(from, to);
  if (copy_for_tests()) return std::make_error_code(std::errc::cross_device_link);
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

std::uint64_t total_bytes(std::span<const Move> moves) {
  std::uint64_t total = 0;
  for (const auto& m : moves) total = saturating::add(total, m.size);
  return total;
}

// Only an empty folder goes, so that the rename can take its place; a file
// or link there stays for the rename to fail on.
void remove_empty_folder(const Path& folder) { storage::remove_empty_folders(std::span(&folder, 1)); }

// One folder into place: renamed, else copied. On failure the partial copy
// is among `steps`, for the roll back to remove.
Status<std::string> move_one(const Move& m, std::vector<MoveStep>& steps, std::uint64_t& copied, std::uint64_t total,
                             Clock::time_point& last, const runtime::EventBus& events) {
  if (Path parent = m.to.parent_path(); !parent.empty()) {
    if (auto made = files::create_folders(parent); !made)
      return Err("Could not create " + utf8::path_text(parent) + ": " + made.error());
  }
  remove_empty_folder(m.to);
  // What was there before the copy is not the copy's to remove.
  bool taken = storage::present(m.to);
  if (!rename_folder(m.from, m.to)) {
    copied = saturating::add(copied, m.size);
    publish_move_progress(last, events, copied, total, m.label, now());
    steps.push_back({MoveStep::Kind::Renamed, m.from, m.to});
    hold_for_tests();
    return Ok{};
  }
  auto progress = [&](std::uint64_t bytes) {
    copied = saturating::add(copied, bytes);
    publish_move_progress(last, events, copied, total, m.label, now());
    hold_for_tests();
  };
  auto done = storage::copy_tree(m.from, m.to, progress);
  if (done || !taken) steps.push_back({MoveStep::Kind::Copied, m.from, m.to});
  return done;
}

// The record a killed move leaves for the next start: its folders, and the
// folders above their targets that do not exist yet, which the move makes.
storage::MoveRecord move_record(std::span<const Move> plan, const std::optional<Path>& root) {
  storage::MoveRecord record{.target = root, .start = clock::unix_ms()};
  for (const auto& m : plan) {
    record.folders.push_back({m.from, m.to});
    for (auto& folder : storage::missing_folders(m.to.parent_path())) {
      if (std::find(record.created.begin(), record.created.end(), folder) == record.created.end())
        record.created.push_back(std::move(folder));
    }
  }
  return record;
}

Status<std::string> move_all(std::span<const Move> plan, const std::optional<Path>& root,
                             const storage::MoveRecord& record, const runtime::EventBus& events) {
  std::uint64_t copied = 0;
  std::uint64_t total = total_bytes(plan);
  // A second back, so the first progress event is never held back.
  Clock::time_point last = now() - std::chrono::seconds(1);
  std::vector<MoveStep> steps;
  auto roll_back = [&] {
    storage::roll_back(steps);
    storage::remove_empty_folders(record.created);
  };
  for (const auto& m : plan) {
    publish_move_progress(last, events, copied, total, m.label, now());
    if (auto moved = move_one(m, steps, copied, total, last, events); !moved) {
      roll_back();
      return moved;
    }
  }
  // What the move into the old root made there: its own to remove once
  // this move has emptied it; a folder the user had there is never listed.
  const std::vector<Path> left = paths::location_created();
  // Until this save the engine uses the old folders: a failure before it
  // leaves nothing changed once the steps are undone.
  if (auto saved = paths::save_location(root, record.created); !saved) {
    roll_back();
    return saved;
  }
  storage::remove_copied_sources(steps);
  storage::remove_empty_folders(left);
  return Ok{};
}

}  // namespace

MoveSeams& move_seams() {
  static MoveSeams seams;
  return seams;
}

bool busy(api::AppState& state) {
  if (state.lifecycle->jobs() != 0) return true;
  if (!gpu::snapshot(state.gpu).active.empty()) return true;
  return state.packs->with_active([](const std::optional<packs::ActiveInstall>& a) { return a.has_value(); });
}

std::optional<Path> new_root(const std::optional<std::string>& root) {
  if (!root) return std::nullopt;
  std::string_view text = utf8::trim_space(*root);
  if (text.empty()) return std::nullopt;
  return Path(std::string(text));
}

std::optional<api::ErrorReply> check_new_root(const std::optional<Path>& root) {
  if (root) {
    if (auto writable = storage::check_writable(*root); !writable)
      return api::error_owned(400, writable.error().code, std::move(writable).error().message);
  }
  std::optional<Path> current = paths::read_location();
  if (paths::same_root(current, root)) return api::error(400, "same_folder", "Tessivar already uses this folder.");
  return std::nullopt;
}

Result<CheckedPlan, api::ErrorReply> plan_move(const std::optional<Path>& root) {
  if (const auto& seam = move_seams().planning) seam();
  CheckedPlan plan{.moves = storage::planned_moves(root)};
  if (auto target = storage::check_move_target(plan.moves); !target)
    return Err(api::error_owned(400, target.error().code, std::move(target).error().message));
  plan.total = total_bytes(plan.moves);
  Path target_root = root ? *root : paths::home_root();
  std::uint64_t cross = cross_disk_bytes(plan.moves, target_root);
  if (cross == 0) return plan;
  if (auto refused = space_refusal(cross, storage::free_bytes(target_root)))
    return Err(api::error_owned(400, "no_space", std::move(*refused)));
  return plan;
}

std::uint64_t cross_disk_bytes(std::span<const Move> moves, const Path& target_root) {
  std::uint64_t bytes = 0;
  for (const auto& m : moves) {
    if (!storage::same_disk(m.from, target_root)) bytes = saturating::add(bytes, m.size);
  }
  return bytes;
}

std::optional<std::string> space_refusal(std::uint64_t cross_disk, std::optional<std::uint64_t> free) {
  if (cross_disk == 0 || !free) return std::nullopt;
  std::uint64_t needed = saturating::add(saturating::add(cross_disk, cross_disk / 50), kMarginBytes);
  if (*free >= needed) return std::nullopt;
  return "Not enough space: " + storage::gb_text(cross_disk) + " GB to move, " + storage::gb_text(*free) +
         " GB free there.";
}

void stop_runtimes(api::AppState& state) {
  ollama::stop_runtime(*state.runtime);
  pallex::stop_image_runtime(*state.image_runtime);
}

void publish_move_progress(Clock::time_point& last, const runtime::EventBus& events, std::uint64_t copied,
                           std::uint64_t total, std::string_view item, Clock::time_point at) {
  Clock::duration elapsed = at < last ? Clock::duration::zero() : at - last;
  if (copied != total && elapsed < kProgressInterval) return;
  last = at;
  runtime::publish(events, "storage.move",
                   {{"stage", "moving"}, {"copied", copied}, {"total", total}, {"item", std::string(item)}});
}

Status<std::string> move_worker(std::span<const Move> plan, const std::optional<Path>& root,
                                const runtime::EventBus& events) {
  // Written before anything moves: an engine killed from here on leaves it
  // for the next start, which puts the folders back (storage/move_record).
  const storage::MoveRecord record = move_record(plan, root);
  if (auto saved = storage::save_move_record(record); !saved)
    return Err("Could not save " + utf8::path_text(storage::move_record_file()) + ": " + saved.error());
  Status<std::string> outcome = move_all(plan, root, record, events);
  storage::remove_move_record();
  return outcome;
}

boost::asio::awaitable<void> run_move(MoveTask task) {
  runtime::EventBus events = task.state->events;
  runtime::publish(events, "storage.move",
                   {{"stage", "moving"}, {"copied", 0}, {"total", task.total}, {"item", nullptr}});
  Status<std::string> outcome = Ok{};
  try {
    outcome =
        co_await runtime::on_pool(*task.state->blocking, [&] { return move_worker(task.plan, task.root, events); });
  } catch (const std::exception& e) { outcome = Err(std::string(e.what())); }
  // Clear before the end is announced: a client that reacts to the last
  // event must find the flag down.
  task.flag.release();
  if (!outcome) {
    main::log("storage: move failed: " + outcome.error());
    runtime::publish(events, "storage.move", {{"stage", "error"}, {"message", outcome.error()}});
    co_return;
  }
  std::string where = task.root ? utf8::path_text(*task.root) : std::string("the default folder");
  main::log("storage: moved " + std::to_string(task.total) + " bytes to " + where);
  runtime::publish(
      events, "storage.move",
      {{"stage", "done"}, {"root", task.root ? nlohmann::json(utf8::path_text(*task.root)) : nlohmann::json()}});
}

}  // namespace tessivar::storage_api
