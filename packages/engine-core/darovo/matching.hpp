// darovo/matching: which launched bots a happening starts. Owns the watched
// folder scan with its two-look rule (a file is ready on the second scan
// that sees it at the same size), and the choice of bots for a Telegram
// message and for another bot's event. Queuing the flights is the callers'.
#pragma once

#include "darovo/folders.hpp"
#include "records/flight_plan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::darovo {

class DarovoStore;

// A ready file in a watched folder, to start one flight of its bot.
struct FolderFlight {
  std::string bot_id;
  std::string folder;  // as the trigger names it
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FolderFlight&) const = default;
};

// At most one ready file per launched bot without an open flight, in bot id
// order: the first by name of the first folder trigger in plan order that
// has one. Folders are listed and state files written without the lock (a
// failed write is unreported); blocks, so the scheduler runs it on the pool.
std::vector<FolderFlight> scan_watched_folders(DarovoStore& store);

// The scan's second half for one bot collected by folders::scan_candidates:
// its first ready file, confirmed under the lock unless the bot is gone.
std::optional<FolderFlight> scan_candidate(DarovoStore& store, const folders::ScanCandidate& candidate);

// Whether a launched bot has a telegram trigger.
bool telegram_in_use(const DarovoStore& store);

// Copies of the plans of the launched bots whose telegram triggers match a
// message of the allowed chat `chat`; `bot_user` is the connected Telegram
// bot's user name, empty when unknown. Each bot once, in bot id order.
std::vector<records::FlightPlan> telegram_trigger_targets(const DarovoStore& store, std::string_view chat,
                                                          std::string_view text, std::string_view bot_user);

// Copies of the plans of the launched bots other than `source` that listen
// for `event` from `source` or from any bot; each once, in bot id order.
std::vector<records::FlightPlan> bot_event_targets(const DarovoStore& store, std::string_view event,
                                                   std::string_view source);

}  // namespace tessivar::darovo
