// darovo/store: the automation store, the one home of Darovo's state while
// the engine runs. Owns the automation folder's root, the vault, and the
// registry lock over the bots, the open flights and the flight index, with
// the walks made over the registry under that lock. Flight and state files
// are written outside the lock; plan files inside it.
#pragma once

#include "darovo/flights.hpp"
#include "darovo/vault.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
using Bots = std::map<std::string, BotEntry>;

struct OpenFlight {
  std::string bot_id;
  records::FlightStatus status = records::FlightStatus::Queued;  // an open one
};

struct Registry {
  // Flight id to its bot and status, exactly while its last save was open.
  std::unordered_map<std::string, OpenFlight> open_flights;
  Bots bots;
  flights::FlightIndex flights;
};

class DarovoStore {
 public:
  // Opens the vault from <root>/vault.json; the registry starts empty.
  DarovoStore(std::filesystem::path root, std::shared_ptr<platform::CredentialStore> credentials);
  DarovoStore(const DarovoStore&) = delete;
  DarovoStore& operator=(const DarovoStore&) = delete;

  const std::filesystem::path root;
  Vault vault;  // its own lock, taken after the registry's, never before

  // Runs `f` on the registry under its lock; `f` copies out what it needs
  // and never waits.
  template <class F>
  auto with_registry(F&& f) {
    std::lock_guard lock(registry_mutex_);
    return std::forward<F>(f)(registry_);
  }

 private:
  std::mutex registry_mutex_;
  Registry registry_;
};

// Copies of the plans of the launched bots other than `source` that have a
// bot_event trigger for `event` from `source` or from any bot; each bot
// once, in registry order. The caller holds the registry lock.
std::vector<records::FlightPlan> bot_event_match(const Bots& bots, std::string_view source, std::string_view event);

}  // namespace tessivar::darovo
