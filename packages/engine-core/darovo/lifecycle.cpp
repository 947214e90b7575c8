/*
 * Carries a bot from its first saved plan through launch, grounding and deletion, and builds the
 * views shown of it. Readers work from the registry in memory, under the store's lock; the files
 * under the root are its lasting copy. Saving a plan writes the files first and changes the
 * registry last, so a failed save leaves the old plan in force. Launching, grounding and flight
 * outcomes go the other way through change_state: memory first, then the state file outside the
 * lock, and the change stays in memory when that write fails.
 */
#include "darovo/lifecycle.hpp"

#include "base/clock.hpp"
#include "darovo/folders.hpp"
#include "darovo/schedule.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"
#include "darovo/vault.hpp"
#include "files/log.hpp"
#include "files/state_file.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

namespace tessivar::darovo {

namespace {

using records::BotState;
using records::FlightPlan;
using std::filesystem::path;

std::uint32_t next_version(std::uint32_t version) {
  return version == std::numeric_limits<std::uint32_t>::max() ? version : version + 1;
}

// After a failed state.json the registry keeps the old plan; plan.json must
// too, or the next start brings back a save its caller saw fail.
void put_back_plan(const path& plan_file, const BotEntry* previous) {
  // The registry has not been touched yet, so this is still the plan from before the save. Without
  // an earlier entry the bot is new, and its plan.json is removed instead.
  if (previous) {
    auto restored = plan::write(plan_file, previous->plan);
    if (!restored) main::log("darovo: could not put back the plan of " + previous->plan.id + ": " + restored.error());
    return;
  }
  std::error_code ec;
  std::filesystem::remove(plan_file, ec);
  if (ec) main::log("darovo: could not remove the unsaved plan " + plan_file.string() + ": " + ec.message());
}

Result<FlightPlan, std::string> store_plan(const path& root, Registry& registry, FlightPlan plan, std::uint64_t now) {
  auto it = registry.bots.find(plan.id);
  // Points into the registry's map, so it is good only until the insert at the end. Null means a
  // new bot.
  const BotEntry* known = it == registry.bots.end() ? nullptr : &it->second;
  if (!known && registry.bots.size() >= kMaxBots) return Err(std::string(kTooManyBots));
  // The version the caller sent is ignored; the registry's counts, so a known bot at 7 gets 8 and
  // a new one gets 1.
  plan.version = known ? next_version(known->plan.version) : 1;
  plan.updated_at = now;

  path plan_file = plan::plan_file(root, plan.id);
  // A plan.json the load passed over (unreadable, or another bot's id)
  // would be lost under the new one.
  if (!known) files::set_aside(plan_file);
  // The numbered copy goes first. If a later write fails, the registry's version has not moved, so
  // the next save takes the same number and writes over this copy.
  if (auto written = plan::write(plan::version_file(root, plan.id, plan.version), plan); !written)
    return Err(std::move(written).error());
  if (auto written = plan::write(plan_file, plan); !written) return Err(std::move(written).error());

  BotState state = known ? known->state : BotState{};
  if (!known) {
    state.created_at = now;
  } else if (state.launched) {
    // A schedule time that fell before the save is not flown after it.
    state.last_scheduled_at = now;
    folders::sync_seen(plan, state);
  }
  if (auto written = write_state_file(state::state_file(root, plan.id), state); !written) {
    put_back_plan(plan_file, known);
    return Err(std::move(written).error());
  }
  // One removal per save is enough, because versions rise by one: saving version kKeptVersions + 1
  // removes version 1.
  if (plan.version > kKeptVersions) {
    std::error_code ignored;
    std::filesystem::remove(plan::version_file(root, plan.id, plan.version - kKeptVersions), ignored);
  }
  registry.bots.insert_or_assign(plan.id, BotEntry{std::move(state), plan});
  return plan;
}

// Runs `change` on the bot's state under the lock and writes the changed
// copy after releasing it; nothing for an unknown bot.
template <class F>
std::optional<Status<std::string>> change_state(DarovoStore& store, std::string_view bot_id, F&& change) {
  auto state = store.with_registry([&](Registry& registry) -> std::optional<BotState> {
    auto it = registry.bots.find(bot_id);
    if (it == registry.bots.end()) return std::nullopt;
    change(it->second.state);
    return it->second.state;
  });
  // The outer optional tells an unknown bot from a failed write, which the inner status carries;
  // known_bot folds the two into one error.
  if (!state) return std::nullopt;
  return save_state(store.root, bot_id, *state);
}

Status<std::string> known_bot(std::optional<Status<std::string>> saved) {
  if (!saved) return Err(std::string(kNoSuchBot));
  return std::move(*saved);
}

std::string join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// The first case that applies wins: an open flight that needs the user, another open flight,
// launched, then the two grounded kinds. A grounded bot whose flight is still open therefore shows
// "in_flight".
std::string status_name(const Registry& registry, const BotEntry& entry) {
  bool open = false;
  for (const auto& [id, flight] : registry.open_flights) {
    if (flight.bot_id != entry.plan.id) continue;
    if (flight.status == records::FlightStatus::NeedsYou) return "needs_you";
    open = true;
  }
  if (open) return "in_flight";
  if (entry.state.launched) return "ready";
  if (entry.state.grounded_by_zeph) return "grounded_by_zeph";
  return "grounded";
}

std::optional<std::uint64_t> next_flight_at(const BotEntry& entry) {
  const BotState& state = entry.state;
  if (!state.launched || !state.launched_at) return std::nullopt;
  std::uint64_t anchor = *state.launched_at;
  return schedule::earliest_next(plan::schedules(entry.plan), state.last_scheduled_at.value_or(anchor), anchor);
}

// Flight ids begin with their queue time, so the greatest live one of the
// bot is its newest.
std::optional<records::FlightSummary> last_live_flight(const flights::FlightIndex& index, std::string_view bot_id) {
  // Stops at the first hit from the end; a bot with no live flight costs a walk over the whole
  // index.
  for (auto it = index.rbegin(); it != index.rend(); ++it)
    if (it->second.bot_id == bot_id && it->second.mode != records::FlightMode::Test) return it->second;
  return std::nullopt;
}

}  // namespace

Result<FlightPlan, std::string> save_plan(DarovoStore& store, FlightPlan plan) {
  if (auto problem = plan::validate(plan)) return Err(std::move(*problem));
  std::uint64_t now = clock::unix_ms();
  // The lock covers the writes: two saves of one bot never share a version.
  return store.with_registry(
      [&](Registry& registry) { return store_plan(store.root, registry, std::move(plan), now); });
}

std::optional<FlightPlan> read_plan_version(const DarovoStore& store, std::string_view bot_id, std::uint32_t version) {
  return plan::read(plan::version_file(store.root, bot_id, version));
}

std::vector<plan::PlanVersion> list_plan_versions(const DarovoStore& store, std::string_view bot_id) {
  std::vector<plan::PlanVersion> versions = plan::version_entries(plan::versions_folder(store.root, bot_id));
  std::stable_sort(versions.begin(), versions.end(),
                   [](const plan::PlanVersion& a, const plan::PlanVersion& b) { return a.version > b.version; });
  return versions;
}

Status<std::string> launch_bot(DarovoStore& store, std::string_view bot_id) {
  std::optional<FlightPlan> plan = plan_of(store, bot_id);
  if (!plan) return Err(std::string(kNoSuchBot));
  if (plan->steps.empty()) return Err(std::string(kNoSteps));
  std::vector<std::string> missing = missing_secrets(store.vault, *plan);
  if (!missing.empty()) return Err("Add " + join(missing) + " in Connections before launching this bot.");
  std::uint64_t now = clock::unix_ms();
  return known_bot(change_state(store, bot_id, [&](BotState& state) {
    state.launched = true;
    state.launched_at = now;
    // Without this, a time left from an earlier launch would make next_flight_at count from before
    // the grounded span.
    state.last_scheduled_at = now;
    state.consecutive_failures = 0;
    state.grounded_by_zeph.reset();
    // Files that came while the bot was grounded are present, not new.
    state.folder_seen.clear();
    // sync_seen skips a folder that already has a set, so it is the clear above that makes it list
    // each watched folder anew.
    folders::sync_seen(*plan, state);
  }));
}

// Open flights are not touched. Dropping the stored reason makes the status read "grounded" rather
// than "grounded_by_zeph"; the failure count and the seen files stay until the next launch resets
// them.
Status<std::string> ground_bot(DarovoStore& store, std::string_view bot_id) {
  return known_bot(change_state(store, bot_id, [](BotState& state) {
    state.launched = false;
    state.grounded_by_zeph.reset();
  }));
}

Status<std::string> delete_bot(DarovoStore& store, std::string_view bot_id) {
  bool found = store.with_registry([&](Registry& registry) {
    auto it = registry.bots.find(bot_id);
    if (it == registry.bots.end()) return false;
    // bot_id is read again below, so it must not be a view of this entry's own strings, which are
    // freed here.
    registry.bots.erase(it);
    std::erase_if(registry.flights, [&](const auto& flight) { return flight.second.bot_id == bot_id; });
    std::erase_if(registry.open_flights, [&](const auto& open) { return open.second.bot_id == bot_id; });
    return true;
  });
  // An id the registry does not hold stops here, before it is joined into a path that is removed
  // whole.
  if (!found) return Err(std::string(kNoSuchBot));
  // remove_all takes a link as a link: nothing outside these folders goes.
  for (const char* folder : {"bots", "flights", "memory"}) {
    std::error_code ignored;
    std::filesystem::remove_all(store.root / folder / bot_id, ignored);
  }
  return Ok{};
}

// Reads the flight index and the open flights as well as the entry, so the caller must hold the
// store's lock.
BotView bot_status(const Registry& registry, const Vault& vault, const BotEntry& entry) {
  const FlightPlan& plan = entry.plan;
  BotView view;
  view.id = plan.id;
  view.name = plan.name;
  view.description = plan.description;
  view.version = plan.version;
  view.updated_at = plan.updated_at;
  view.state = status_name(registry, entry);
  view.launched = entry.state.launched;
  view.grounded_by_zeph = entry.state.grounded_by_zeph;
  view.next_flight_at = next_flight_at(entry);
  view.last_flight = last_live_flight(registry.flights, plan.id);
  view.missing_secrets = missing_secrets(vault, plan);
  return view;
}

std::optional<std::pair<FlightPlan, BotView>> bot_view(const DarovoStore& store, std::string_view bot_id) {
  return store.with_registry([&](const Registry& registry) -> std::optional<std::pair<FlightPlan, BotView>> {
    auto it = registry.bots.find(bot_id);
    if (it == registry.bots.end()) return std::nullopt;
    return std::pair{it->second.plan, bot_status(registry, store.vault, it->second)};
  });
}

std::vector<BotView> list_bot_views(const DarovoStore& store) {
  return store.with_registry([&](const Registry& registry) {
    std::vector<BotView> views;
    views.reserve(registry.bots.size());
    // The lock is held for all bots, and each view searches the flights again, so the time under
    // it grows with bots times flights.
    for (const auto& [id, entry] : registry.bots) views.push_back(bot_status(registry, store.vault, entry));
    return views;
  });
}

std::vector<std::string> missing_secrets(const Vault& vault, const FlightPlan& plan) {
  std::vector<std::string> missing;
  for (const std::string& name : plan::secret_names(plan))
    if (!vault.has(name)) missing.push_back(name);
  return missing;
}

// A reason comes back only from the failure that grounds the bot; the ones before it and after it
// return nothing. A success sets the count to 0, so only failures in a row add up.
std::optional<std::string> record_flight_outcome(DarovoStore& store, std::string_view bot_id,
                                                 const std::optional<std::string>& error) {
  std::optional<std::string> reason;
  std::uint64_t now = clock::unix_ms();
  // Unreported: the change lives in memory and reaches the file with the
  // bot's next state write.
  (void)change_state(store, bot_id, [&](BotState& state) {
    if (!error) {
      state.consecutive_failures = 0;
      return;
    }
    // Stops at the largest value: a wrap to 0 would start the run of failures over.
    if (state.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++state.consecutive_failures;
    // A bot that is not launched only counts: its first grounding reason stays.
    if (state.consecutive_failures < kFailuresToGround || !state.launched) return;
    state.launched = false;
    reason = std::to_string(state.consecutive_failures) + " flights in a row failed. Last error: " + *error;
    state.grounded_by_zeph = records::GroundedByZeph{*reason, now};
  });
  return reason;
}

}  // namespace tessivar::darovo
