/*
 * Loads the automation folder into memory at start and answers questions about the bots and
 * flights held there. open() clears the remains of cut-off saves, reads plans and states, closes
 * flights left open while it builds the index, and puts bots and index into the registry. The
 * queries on a store run inside with_registry() and hand back copies, counts or flags, so no
 * reference into the registry leaves the callback. bot_event_match() takes the Bots map directly,
 * and its caller must keep that map unchanged during the call.
 */
#include "darovo/store.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "darovo/plan.hpp"
#include "darovo/state.hpp"
#include "files/state_file.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <system_error>

namespace tessivar::darovo {

// Each part is mixed with the seed so far, so order counts: swapping folder and name generally
// gives another hash.
std::size_t PendingFileHash::operator()(const PendingFile& key) const {
  std::hash<std::string> h;
  std::size_t seed = h(key.bot_id);
  for (const std::string* part : {&key.folder, &key.name})
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

// The vault and telegram initializers use the member `root`, as the parameter has been moved from
// by then. Members are initialized in declaration order, so `root` must stay declared before both.
DarovoStore::DarovoStore(std::filesystem::path root_folder, std::shared_ptr<platform::CredentialStore> credentials)
    : root(std::move(root_folder)),
      vault(vault::open(root / "vault.json", std::move(credentials))),
      telegram(darovo::telegram::read_state(darovo::telegram::state_file(root))) {}

// Gives the caller a lock on one bot's own mutex, made at first use and held until the returned
// lock is released. The map's mutex covers only the lookup: waiting for a turn while holding it
// would block all other bots too.
std::unique_lock<std::mutex> DarovoStore::knowledge_turn(std::string_view bot_id) {
  std::mutex* turn = nullptr;
  {
    std::lock_guard lock(turns_mutex_);
    auto it = knowledge_turns_.find(bot_id);
    if (it == knowledge_turns_.end())
      it = knowledge_turns_.emplace(std::string(bot_id), std::make_unique<std::mutex>()).first;
    // Used after the map lock is gone, so the entry must stay in the map while its mutex may be
    // wanted. The unique_ptr keeps the mutex at one address.
    turn = it->second.get();
  }
  return std::unique_lock(*turn);
}

namespace {

using std::filesystem::path;

constexpr std::string_view kEngineStopped = "engine_stopped";
constexpr std::string_view kEngineStoppedText = "The Engine stopped during this flight.";

// The temp files of saves that a killed engine never renamed ("<name>.tmp"
// directly in `folder`); links are removed as links.
void remove_temp_files(const path& folder, const std::vector<platform::DirEntry>& entries) {
  for (const platform::DirEntry& entry : entries) {
    if (entry.kind == platform::EntryKind::Folder || !entry.name.ends_with(".tmp")) continue;
    // A temp file that cannot be removed does not stop the load.
    std::error_code ignored;
    std::filesystem::remove(folder / entry.name, ignored);
  }
}

// With `folder` true the entry must also be a folder; with false an entry of any kind counts.
bool has_entry(const std::vector<platform::DirEntry>& entries, std::string_view name, bool folder) {
  return std::any_of(entries.begin(), entries.end(), [&](const platform::DirEntry& e) {
    return e.name == name && (!folder || e.kind == platform::EntryKind::Folder);
  });
}

// What saves cut off by a kill leave in bots/: plan.json.tmp, state.json.tmp
// and versions/N.json.tmp, and the folder of a first save that never got its
// plan.json. Ids are never reused, so nothing would ever pick these up.
void clear_cut_saves(const path& bots_folder) {
  auto entries = platform::list_dir(bots_folder);
  if (!entries) return;
  remove_temp_files(bots_folder, *entries);
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::Folder) continue;
    path folder = bots_folder / entry.name;
    auto files = platform::list_dir(folder);
    // A folder that cannot be listed has to be skipped here: taking it for an empty one would make
    // the next test delete it.
    if (!files) continue;
    if (!has_entry(*files, "plan.json", false)) {
      // remove_all takes a link as a link: nothing outside the folder goes.
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      continue;
    }
    remove_temp_files(folder, *files);
    if (!has_entry(*files, "versions", true)) continue;
    if (auto versions = platform::list_dir(folder / "versions")) remove_temp_files(folder / "versions", *versions);
  }
}

Bots load_bots(const path& root) {
  // Runs before the listing, so the folder of a first save that was cut off is gone by then.
  clear_cut_saves(root / "bots");
  Bots bots;
  auto entries = platform::list_dir(root / "bots");
  if (!entries) return bots;
  for (const platform::DirEntry& entry : *entries) {
    path folder = root / "bots" / entry.name;
    auto plan = plan::read(folder / "plan.json");
    // A plan that does not read makes no bot, but its folder stays on disk.
    if (!plan) continue;
    // The folder's name is the bot's id: a plan copied under another name
    // makes no bot, under either name.
    if (utf8::path_text(path(entry.name)) != plan->id) continue;
    path state_file = state::state_file(root, plan->id);
    auto state = state::read(state_file);
    // A state that does not read would be replaced by the next write; keep
    // it aside. A missing one has nothing to move.
    if (!state) files::set_aside(state_file);
    // Copied out first because the call below moves the plan, and the order in which arguments are
    // evaluated is not one to rely on.
    std::string id = plan->id;
    bots.insert_or_assign(std::move(id), BotEntry{state.value_or(records::BotState{}), std::move(*plan)});
  }
  return bots;
}

// "json" exactly: "x.json.tmp", "x.JSON" and a bare ".json" are no flight
// files.
bool has_json_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

// An id and a bot id that were read from a file are joined into the paths
// that load() reads and prune() deletes, so only well-formed ones come in.
bool safe_to_index(const records::Flight& flight) {
  return flights::is_flight_id(flight.id) && plan::valid_bot_id(flight.bot_id);
}

// Runs while the store is being opened, before it is handed to a caller, so an open status on disk
// is left from an earlier run. An end time already in the record is kept, and the pending question
// is dropped.
void close_interrupted(records::Flight& flight, std::uint64_t now) {
  flight.status = records::FlightStatus::Failed;
  flight.error = records::FlightError{std::string(kEngineStopped), std::string(kEngineStoppedText)};
  if (!flight.ended_at) flight.ended_at = now;
  flight.question = nullptr;
}

// Walks the files one folder level down. The index key comes from the flight's own record, not
// from the file name, so of two files with the same id the one read last stays.
flights::FlightIndex load_flight_index(const path& root, std::uint64_t now) {
  flights::FlightIndex index;
  auto folders = platform::list_dir(root / "flights");
  if (!folders) return index;
  for (const platform::DirEntry& folder : *folders) {
    path bot_folder = root / "flights" / folder.name;
    auto files = platform::list_dir(bot_folder);
    if (!files) continue;
    for (const platform::DirEntry& file : *files) {
      if (!has_json_extension(file.name)) continue;
      path file_path = bot_folder / file.name;
      auto flight = flights::read_flight_file(file_path);
      if (!flight || !safe_to_index(*flight)) continue;
      if (records::is_open(flight->status)) {
        // Closed before it is summarized, so the index shows the flight as failed even when
        // writing the file back does not work.
        close_interrupted(*flight, now);
        (void)flights::write_flight_file(file_path, *flight);  // a failed write-back changes nothing else
      }
      index.insert_or_assign(flight->id, flights::summarize(*flight));
    }
  }
  return index;
}

}  // namespace

std::shared_ptr<DarovoStore> open(const path& root, std::shared_ptr<platform::CredentialStore> credentials) {
  Bots bots = load_bots(root);
  auto store = std::make_shared<DarovoStore>(root, std::move(credentials));
  // One clock reading serves as the end time of interrupted flights and as the time given to
  // prune().
  std::uint64_t now = clock::unix_ms();
  flights::FlightIndex index = load_flight_index(root, now);
  store->with_registry([&](Registry& registry) {
    registry.bots = std::move(bots);
    registry.flights = std::move(index);
  });
  // Comes after the registry is filled, since prune() gets the store and the local index has been
  // moved into it.
  flights::prune(*store, now);
  return store;
}

std::set<std::string> launched_bot_ids(const DarovoStore& store) {
  return store.with_registry([](const Registry& registry) {
    std::set<std::string> ids;
    for (const auto& [id, entry] : registry.bots)
      if (entry.state.launched) ids.insert(id);
    return ids;
  });
}

std::size_t count_launched(const DarovoStore& store) {
  return store.with_registry([](const Registry& registry) {
    return static_cast<std::size_t>(std::count_if(registry.bots.begin(), registry.bots.end(),
                                                  [](const auto& bot) { return bot.second.state.launched; }));
  });
}

// The copy can be used after the callback ends, but the registry's plan may have changed by then.
std::optional<records::FlightPlan> plan_of(const DarovoStore& store, std::string_view bot_id) {
  return store.with_registry([&](const Registry& registry) -> std::optional<records::FlightPlan> {
    auto it = registry.bots.find(bot_id);
    if (it == registry.bots.end()) return std::nullopt;
    return it->second.plan;
  });
}

bool bot_exists(const DarovoStore& store, std::string_view bot_id) {
  return store.with_registry([&](const Registry& registry) { return registry.bots.contains(bot_id); });
}

// A flight waiting in NeedsYou counts as well, since open_flights holds those too.
bool is_in_flight(const DarovoStore& store, std::string_view bot_id) {
  return store.with_registry([&](const Registry& registry) {
    return std::any_of(registry.open_flights.begin(), registry.open_flights.end(),
                       [&](const auto& open) { return open.second.bot_id == bot_id; });
  });
}

nlohmann::json summary(const DarovoStore& store) {
  return store.with_registry([](const Registry& registry) {
    std::uint64_t launched = 0, grounded_by_zeph = 0, flying = 0, needs_you = 0;
    for (const auto& [id, entry] : registry.bots) {
      // A bot that is launched is not counted as grounded, even if its flag is still set.
      if (entry.state.launched) ++launched;
      else if (entry.state.grounded_by_zeph) ++grounded_by_zeph;
    }
    // Any open status other than NeedsYou counts as flying, so the two numbers add up to the open
    // flights.
    for (const auto& [id, open] : registry.open_flights) {
      if (open.status == records::FlightStatus::NeedsYou) ++needs_you;
      else ++flying;
    }
    nlohmann::json counts = nlohmann::json::object();
    counts["bots"] = static_cast<std::uint64_t>(registry.bots.size());
    counts["flying"] = flying;
    counts["groundedByZeph"] = grounded_by_zeph;
    counts["launched"] = launched;
    counts["needsYou"] = needs_you;
    return counts;
  });
}

namespace {

// A trigger without `from` accepts the event from any source; one with it needs that exact source.
bool listens_for(const records::FlightPlan& plan, std::string_view source, std::string_view event) {
  return std::any_of(plan.triggers.begin(), plan.triggers.end(), [&](const records::Trigger& trigger) {
    const auto* bot_event = std::get_if<records::TriggerBotEvent>(&trigger);
    return bot_event && bot_event->event == event && (!bot_event->from || *bot_event->from == source);
  });
}

}  // namespace

std::vector<records::FlightPlan> bot_event_match(const Bots& bots, std::string_view source, std::string_view event) {
  std::vector<records::FlightPlan> plans;
  for (const auto& [id, entry] : bots) {
    // A bot never gets its own events, even when its trigger matches, so it cannot set itself off
    // directly.
    if (!entry.state.launched || id == source) continue;
    if (listens_for(entry.plan, source, event)) plans.push_back(entry.plan);
  }
  return plans;
}

}  // namespace tessivar::darovo
