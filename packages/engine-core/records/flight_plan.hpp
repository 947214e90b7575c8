// records/flight_plan: the shape of a Darovo bot's flight plan. Owns the
// plan record and what nests in it: triggers tagged by `type`, steps that
// keep every key beyond `id` and `type`, permissions, limits and the rule
// for missed scheduled flights. Whether a plan makes sense is the
// automation core's check, not this module's.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivar::records {

struct TriggerSchedule {
  std::optional<std::string> every;
  std::optional<std::string> cron;  // five fields
  bool operator==(const TriggerSchedule&) const = default;
};
struct TriggerTelegram {
  std::string chat;  // an allowed chat's alias, or "*"
  std::optional<std::string> command;
  bool operator==(const TriggerTelegram&) const = default;
};
struct TriggerFolder {
  std::string path;
  std::optional<std::string> pattern;  // * and ?
  bool operator==(const TriggerFolder&) const = default;
};
struct TriggerBotEvent {
  std::string event;
  std::optional<std::string> from;  // the id of the bot whose event it is
  bool operator==(const TriggerBotEvent&) const = default;
};
using Trigger = std::variant<TriggerSchedule, TriggerTelegram, TriggerFolder, TriggerBotEvent>;

// A step keeps every key it does not name, nested steps under `then`,
// `else` and `steps` included, so plans pass through unchanged.
struct Step {
  std::string id;
  std::string type;
  std::map<std::string, nlohmann::json> other;
  bool operator==(const Step&) const = default;
};

struct Permissions {
  std::vector<std::string> hosts;
  std::vector<std::string> telegram;
  std::vector<std::string> mcp_tools;
  bool operator==(const Permissions&) const = default;
};

struct Limits {
  std::uint32_t flights_per_day = 96;
  std::uint32_t tokens_per_flight = 20000;
  std::uint32_t timeout_sec = 300;
  bool operator==(const Limits&) const = default;
};

enum class MissedFlights { Skip, FlyOnce };

struct FlightPlan {
  std::string id;
  std::string name;
  std::string description;
  std::uint32_t version = 0;
  std::vector<Trigger> triggers;
  std::vector<Step> steps;
  Permissions permissions;
  Limits limits;
  MissedFlights missed_flights = MissedFlights::Skip;
  std::uint64_t updated_at = 0;  // Unix ms
  bool operator==(const FlightPlan&) const = default;
};

}  // namespace tessivar::records
