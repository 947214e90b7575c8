// darovo/store: the automation store, the one home of Darovo's state while
// the engine runs. Owns the automation folder's root, the vault, the registry
// lock over the folder watch's pending files, the open flights, the bots and
// the flight index, the start-up load that fills them, and the read-only
// lookups over the registry. Flight and state files are written outside the
// lock; plan files inside it.
//
// Lock order: the flight queue's mutex, the registry, the vault, the
// Telegram link; never the reverse, and none held across a wait.
#pragma once

#include "darovo/flights.hpp"
#include "darovo/telegram.hpp"
#include "darovo/vault.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessivar::platform {
class CredentialStore;
}

namespace tessivar::darovo {

struct BotEntry {
  records::BotState state;
  records::FlightPlan plan;  // its id is the entry's key
};

// Bot id to entry, in byte order of the ids: every listing follows it.
using Bots = std::map<std::string, BotEntry, std::less<>>;

struct OpenFlight {
  std::string bot_id;
  records::FlightStatus status = records::FlightStatus::Queued;  // an open one
};

// One file a folder trigger has seen but not yet flown for.
struct PendingFile {
  std::string bot_id;
  std::string folder;  // as the trigger names it
  std::string name;
  bool operator==(const PendingFile&) const = default;
};
struct PendingFileHash {
  std::size_t operator()(const PendingFile& key) const;
};

struct Registry {
  // Pending file to its size at the last scan that saw it.
  std::unordered_map<PendingFile, std::uint64_t, PendingFileHash> pending_files;
  // Flight id to its bot and status, exactly while its last save was open.
  std::unordered_map<std::string, OpenFlight> open_flights;
  Bots bots;
  flights::FlightIndex flights;
};

class DarovoStore {
 public:
  // Opens the vault from <root>/vault.json and the Telegram link from
  // <root>/connections/telegram.json; the registry starts empty.
  DarovoStore(std::filesystem::path root, std::shared_ptr<platform::CredentialStore> credentials);
  DarovoStore(const DarovoStore&) = delete;
  DarovoStore& operator=(const DarovoStore&) = delete;

  const std::filesystem::path root;
  Vault vault;  // its own lock, taken after the registry's, never before
  // Read from connections/telegram.json; its own lock, taken last.
  darovo::telegram::TelegramLink telegram;

  // Runs `f` on the registry under its lock; `f` copies out what it needs,
  // opens no file and never waits. Two exceptions: a plan save writes its
  // files here, so saves never share a version, and a launch snapshots the
  // watched folders here.
  template <class F>
  auto with_registry(F&& f) {
    std::lock_guard lock(registry_mutex_);
    return std::forward<F>(f)(registry_);
  }
  template <class F>
  auto with_registry(F&& f) const {
    std::lock_guard lock(registry_mutex_);
    return std::forward<F>(f)(static_cast<const Registry&>(registry_));
  }

  // The bot's turn to add knowledge documents, held for one whole add:
  // report.pdf and report.txt stage through the same report.tmp-upload.
  // Taken alone, never with the registry lock.
  std::unique_lock<std::mutex> knowledge_turn(std::string_view bot_id);

 private:
  mutable std::mutex registry_mutex_;
  Registry registry_;
  // One turn per bot id met in this run; kept until the store goes.
  std::mutex turns_mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> knowledge_turns_;
};

// The start-up load: the bots whose plan reads and whose id is their
// folder's name, their states, the vault, and the flight index from the
// flight files, flights an earlier run left open closed as failed, then one
// prune. Never fails; writes nothing but the repaired flight records, the
// set-aside unreadable states and what the prune deletes; creates no folder.
// First it deletes what saves cut off by a kill left in bots/: the *.tmp
// files, and bot folders without a plan.json.
std::shared_ptr<DarovoStore> open(const std::filesystem::path& root,
                                  std::shared_ptr<platform::CredentialStore> credentials);

// Each lookup holds the registry lock for its own duration and returns
// copies.
std::set<std::string> launched_bot_ids(const DarovoStore& store);
std::size_t count_launched(const DarovoStore& store);
std::optional<records::FlightPlan> plan_of(const DarovoStore& store, std::string_view bot_id);
bool bot_exists(const DarovoStore& store, std::string_view bot_id);
// Any open flight of the bot, live or test.
bool is_in_flight(const DarovoStore& store, std::string_view bot_id);
// {bots, flying, groundedByZeph, launched, needsYou}.
nlohmann::json summary(const DarovoStore& store);

// Copies of the plans of the launched bots other than `source` that have a
// bot_event trigger for `event` from `source` or from any bot; each bot
// once, in registry order. The caller holds the registry lock.
std::vector<records::FlightPlan> bot_event_match(const Bots& bots, std::string_view source, std::string_view event);

}  // namespace tessivar::darovo
