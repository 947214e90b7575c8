// records/flight_plan: the shape of a Darovo bot's flight plan. Owns the
// plan record and what nests in it: triggers tagged by `type`, steps that
// keep every key beyond `id` and `type`, permissions, limits and the rule
// for missed scheduled flights. Whether a plan makes sense is the
// automation core's check, not this module's.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivar::records {

// Neither field is required and both may be set at once; the record accepts each combination and
// leaves the judgement to the plan check.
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
  // Nested steps stay here as plain JSON and are not decoded into Step, so code that must visit
  // every step has to walk these values itself.
  json::Others other;
  bool operator==(const Step&) const = default;
};

// A missing list and an empty one both read as empty, so later code cannot tell them apart.
struct Permissions {
  std::vector<std::string> hosts;
  std::vector<std::string> telegram;
  std::vector<std::string> mcp_tools;
  bool operator==(const Permissions&) const = default;
};

// These initial values stand in for keys a plan leaves out: a limits object with only timeoutSec
// 60 reads as 96 flights, 20000 tokens and 60 seconds. Changing one therefore changes the limits
// of every stored plan that lacks the key.
struct Limits {
  std::uint32_t flights_per_day = 96;
  std::uint32_t tokens_per_flight = 20000;
  std::uint32_t timeout_sec = 300;
  bool operator==(const Limits&) const = default;
};

// The order must match the words in the shape below, since they are paired by position: Skip with
// "skip", FlyOnce with "fly_once".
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
  // Equality covers version and updated_at too, so two plans with the same steps but different
  // save times are not equal.
  bool operator==(const FlightPlan&) const = default;
};

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const TriggerSchedule*) {
  // The two flags work in both directions: a missing key reads as absent, and an absent value is
  // written without its key instead of as null. A schedule with only `every` set is written
  // without `cron`.
  constexpr unsigned o = json::has_default | json::omit_absent;
  return json::record<TriggerSchedule>("Trigger::Schedule", json::field("every", &TriggerSchedule::every, o),
                                       json::field("cron", &TriggerSchedule::cron, o));
}
constexpr auto json_shape(const TriggerTelegram*) {
  return json::record<TriggerTelegram>(
      "Trigger::Telegram", json::field("chat", &TriggerTelegram::chat),
      json::field("command", &TriggerTelegram::command, json::has_default | json::omit_absent));
}
constexpr auto json_shape(const TriggerFolder*) {
  return json::record<TriggerFolder>(
      "Trigger::Folder", json::field("path", &TriggerFolder::path),
      json::field("pattern", &TriggerFolder::pattern, json::has_default | json::omit_absent));
}
constexpr auto json_shape(const TriggerBotEvent*) {
  return json::record<TriggerBotEvent>(
      "Trigger::BotEvent", json::field("event", &TriggerBotEvent::event),
      json::field("from", &TriggerBotEvent::from, json::has_default | json::omit_absent));
}
constexpr auto json_shape(const Trigger*) {
  // The value of `type` picks the alternative, so an object with type "folder" and a path reads as
  // TriggerFolder. The tag belongs to this wrapper, which is why the four trigger records do not
  // list `type` as a field.
  return json::tagged<Trigger>("Trigger", "type", json::variant<TriggerSchedule>("schedule", "Schedule"),
                               json::variant<TriggerTelegram>("telegram", "Telegram"),
                               json::variant<TriggerFolder>("folder", "Folder"),
                               json::variant<TriggerBotEvent>("bot_event", "BotEvent"));
}
constexpr auto json_shape(const Step*) {
  // `type` is plain text here, not a tag, so a step of an unknown type still reads. Any key
  // besides `id` and `type`, such as `then`, goes into `other` and is written back from there.
  return json::record<Step>("Step", json::field("id", &Step::id), json::field("type", &Step::type))
      .keep_others(&Step::other);
}
constexpr auto json_shape(const Permissions*) {
  using P = Permissions;
  // Without omit_absent, an empty list is still written under its key.
  constexpr unsigned d = json::has_default;
  return json::record<P>("Permissions", json::field("hosts", &P::hosts, d), json::field("telegram", &P::telegram, d),
                         json::field("mcpTools", &P::mcp_tools, d));
}
constexpr auto json_shape(const Limits*) {
  using L = Limits;
  constexpr unsigned d = json::has_default;
  return json::record<L>("Limits", json::field("flightsPerDay", &L::flights_per_day, d),
                         json::field("tokensPerFlight", &L::tokens_per_flight, d),
                         json::field("timeoutSec", &L::timeout_sec, d));
}
constexpr auto json_shape(const MissedFlights*) { return json::words<MissedFlights>("skip", "fly_once"); }
constexpr auto json_shape(const FlightPlan*) {
  using F = FlightPlan;
  // Only `id` and `name` are required. A plan with just those two reads as version 0 with no
  // triggers or steps, the default limits and missed flights skipped; writing it back puts out all
  // ten keys.
  constexpr unsigned d = json::has_default;
  return json::record<F>("FlightPlan", json::field("id", &F::id), json::field("name", &F::name),
                         json::field("description", &F::description, d), json::field("version", &F::version, d),
                         json::field("triggers", &F::triggers, d), json::field("steps", &F::steps, d),
                         json::field("permissions", &F::permissions, d), json::field("limits", &F::limits, d),
                         json::field("missedFlights", &F::missed_flights, d),
                         json::field("updatedAt", &F::updated_at, d));
}

}  // namespace tessivar::records

// Each declaration pairs with a definition in flight_plan.cpp, and a new trigger kind needs both
// besides its entry in the variant and in the tagged shape.
TESSIVAR_JSON_DECLARE(tessivar::records::TriggerSchedule);
TESSIVAR_JSON_DECLARE(tessivar::records::TriggerTelegram);
TESSIVAR_JSON_DECLARE(tessivar::records::TriggerFolder);
TESSIVAR_JSON_DECLARE(tessivar::records::TriggerBotEvent);
TESSIVAR_JSON_DECLARE(tessivar::records::Trigger);
TESSIVAR_JSON_DECLARE(tessivar::records::Step);
TESSIVAR_JSON_DECLARE(tessivar::records::Permissions);
TESSIVAR_JSON_DECLARE(tessivar::records::Limits);
TESSIVAR_JSON_DECLARE(tessivar::records::MissedFlights);
TESSIVAR_JSON_DECLARE(tessivar::records::FlightPlan);
