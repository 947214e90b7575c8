// darovo/lifecycle: the store operations that change bots. Owns saving a
// plan with its numbered versions, reading and listing those versions,
// launching, grounding and deleting a bot, a bot's status view, the secrets
// a plan still misses, and the failure count that grounds a bot by itself.
// Each operation takes the time once; none waits while it holds the lock.
#pragma once

#include "base/result.hpp"
#include "darovo/plan.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::darovo {

class DarovoStore;
class Vault;
struct BotEntry;
struct Registry;

inline constexpr std::size_t kMaxBots = 200;
// Version n removes the file of version n - kKeptVersions.
inline constexpr std::uint32_t kKeptVersions = 50;
// Failed live flights in a row that ground a launched bot.
inline constexpr std::uint32_t kFailuresToGround = 3;

inline constexpr std::string_view kNoSuchBot = "There is no bot with this id.";
inline constexpr std::string_view kTooManyBots = "The Darovo holds at most 200 bots.";
inline constexpr std::string_view kNoSteps = "Add at least one step before launching this bot.";

// A bot as the lists and the detail show it, taken at one moment.
struct BotView {
  std::string id;
  std::string name;
  std::string description;
  std::uint32_t version = 0;
  std::uint64_t updated_at = 0;
  // "needs_you", "in_flight", "ready", "grounded_by_zeph" or "grounded".
  std::string state;
  bool launched = false;
  std::optional<records::GroundedByZeph> grounded_by_zeph;
  std::optional<std::uint64_t> next_flight_at;
  std::optional<records::FlightSummary> last_flight;  // the newest live one
  std::vector<std::string> missing_secrets;  // ascending
  bool operator==(const BotView&) const = default;
};

// Validates, then under the registry lock (the file writes included) gives
// the plan the next version (1 for a new id) and the time, writes the
// version file, plan.json and state.json, and enters the bot. The plan as
// saved, or the first problem. A failed state.json puts the previous
// plan.json back (removes it for a new bot), so disk and registry agree.
Result<records::FlightPlan, std::string> save_plan(DarovoStore& store, records::FlightPlan plan);

// The plan in that version's file; no lock, no check that the bot exists.
std::optional<records::FlightPlan> read_plan_version(const DarovoStore& store, std::string_view bot_id,
                                                     std::uint32_t version);
// Every entry of the bot's version folder that reads as a plan, under its
// inner version, highest first; equal versions keep the listing's order.
std::vector<plan::PlanVersion> list_plan_versions(const DarovoStore& store, std::string_view bot_id);

// Refuses an unknown bot, then a plan without steps, then missing secrets;
// a launch restarts the times, clears the failures and the system's
// grounding, and takes the watched folders' present files as seen.
Status<std::string> launch_bot(DarovoStore& store, std::string_view bot_id);
// Not launched, no system grounding; the rest of the state stays.
Status<std::string> ground_bot(DarovoStore& store, std::string_view bot_id);
// The bot, its flight index and open-flight entries go under the lock; its
// bots, flights and memory folders after it, a failed removal unreported.
Status<std::string> delete_bot(DarovoStore& store, std::string_view bot_id);

// The caller holds the registry lock; the vault's lock is taken inside it.
BotView bot_status(const Registry& registry, const Vault& vault, const BotEntry& entry);
// The bot's plan and its view, under one holding of the lock.
std::optional<std::pair<records::FlightPlan, BotView>> bot_view(const DarovoStore& store, std::string_view bot_id);
// In registry order.
std::vector<BotView> list_bot_views(const DarovoStore& store);

// The plan's secret names that the vault does not list, ascending; only
// the vault's names are asked, never the credential store.
std::vector<std::string> missing_secrets(const Vault& vault, const records::FlightPlan& plan);

// Reports the end of one of the bot's flights, with its error text when it
// failed. A success clears the count; the third failure in a row grounds a
// launched bot and gives the reason. State written after the lock, a failed
// write unreported; an unknown bot changes nothing.
std::optional<std::string> record_flight_outcome(DarovoStore& store, std::string_view bot_id,
                                                 const std::optional<std::string>& error);

}  // namespace tessivar::darovo
