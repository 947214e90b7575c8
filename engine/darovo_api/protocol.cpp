// The runner's line protocol: the start line, and what each line the runner
// writes does to its flight, bot events passed on to listening bots
// included.
#include "darovo_api/runner.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "darovo/flights.hpp"
#include "darovo/matching.hpp"
#include "darovo/plan.hpp"
#include "darovo/store.hpp"
#include "darovo/trading.hpp"
#include "darovo_api/darovo_api.hpp"
#include "files/log.hpp"
#include "json/instances.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::darovo_api {

namespace {

using Json = nlohmann::json;
using records::FlightStatus;

// These limits count characters, not bytes, so a cut never splits a UTF-8 sequence.
constexpr std::size_t kStepIdChars = 64;
constexpr std::size_t kStepStatusChars = 16;
constexpr std::size_t kErrorChars = 1000;
constexpr std::size_t kSummaryChars = 2000;
constexpr std::size_t kCodeChars = 40;
constexpr std::size_t kNotifyStepChars = 64;
constexpr std::size_t kNotifyTitleChars = 120;
constexpr std::size_t kNotifyTextChars = 1000;

// Stands in when a failed land line brings no message of its own.
constexpr std::string_view kFlightFailed = "The flight failed.";

// Tells an absent key (nullptr) from a key holding JSON null (a pointer to that null): apply_step
// keeps the earlier input for the first and records null for the second. The pointer reaches into
// `line` and is good only while that value lives unchanged.
const Json* member(const Json& line, std::string_view key) {
  auto it = line.find(key);
  return it == line.end() ? nullptr : &*it;
}

// A value of another type counts as absent, so a numeric stepId is treated like none at all.
const std::string* text_member(const Json& line, std::string_view key) {
  const Json* value = member(line, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-negative whole number.
bool is_whole(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Whatever is not a non-negative whole number counts as 0, so a bad count never stops the step
// itself from being recorded: {"input": 120, "output": -5} gives 120 and 0.
std::uint64_t count_member(const Json* tokens, std::string_view key) {
  if (!tokens || !tokens->is_object()) return 0;
  const Json* value = member(*tokens, key);
  return value && is_whole(*value) ? value->get<std::uint64_t>() : 0;
}

// Other statuses, such as the "waiting" set by apply_needs_you, leave the step without a new end
// time.
bool ends_step(std::string_view status) { return status == "done" || status == "failed" || status == "skipped"; }

// Finds or creates the step's record, overwrites its state, adds its tokens to both step and
// flight, and then checks the flight's limit. A line without a text stepId changes nothing, and
// its tokens are not counted either.
LineEffect apply_step(FlightRun& run, const Json& line) {
  const std::string* step_id = text_member(line, "stepId");
  if (!step_id) return LineEffect::None;
  records::Flight& flight = run.flight;
  const std::uint64_t now = clock::unix_ms();
  // The id is cut before the lookup, so that later lines with the same long id find the record
  // stored under the cut one. Two ids that agree in their first 64 characters share a record.
  const std::string id(utf8::first_chars(*step_id, kStepIdChars));
  const std::string* given_status = text_member(line, "status");
  // A step line without a text status counts as done and so also sets the end time below.
  const std::string status = given_status ? std::string(utf8::first_chars(*given_status, kStepStatusChars)) : "done";
  const Json* tokens = member(line, "tokens");
  const records::Tokens counts{count_member(tokens, "input"), count_member(tokens, "output")};

  auto step = std::find_if(flight.steps.begin(), flight.steps.end(),
                           [&](const records::StepRecord& s) { return s.step_id == id; });
  if (step == flight.steps.end()) {
    // The start time is set only here, on the first line for the step; later lines keep it.
    // push_back may move the vector's storage, so the iterator is taken afresh afterwards.
    flight.steps.push_back(records::StepRecord{.step_id = id, .status = {}, .started_at = now});
    step = flight.steps.end() - 1;
  }
  step->status = status;
  // Input and output keep their earlier values when the line lacks them, but the error is cleared
  // on every line, so a step that fails and is then reported done does not keep its old error.
  if (const Json* input = member(line, "input")) step->input = step_io_value(run.secrets, *input);
  if (const Json* output = member(line, "output")) step->output = step_io_value(run.secrets, *output);
  step->error.reset();
  if (const std::string* error = text_member(line, "error")) step->error = kept_text(*error, kErrorChars, run.secrets);
  // Counts are added, not replaced, so each line must carry only what was used since the last one:
  // lines with 100 and then 50 input tokens leave the step at 150. Saturating addition keeps a
  // huge count from wrapping round to a small one.
  step->tokens.input = saturating::add(step->tokens.input, counts.input);
  step->tokens.output = saturating::add(step->tokens.output, counts.output);
  if (ends_step(status)) step->ended_at = now;

  flight.tokens.input = saturating::add(flight.tokens.input, counts.input);
  flight.tokens.output = saturating::add(flight.tokens.output, counts.output);
  const std::uint64_t limit = run.plan.limits.tokens_per_flight;
  // Reaching the limit is allowed and passing it is not: with a limit of 1000, a total of 1000
  // flies on and 1001 fails the flight. The step's own changes are already in the record by then,
  // so it shows which step went over.
  if (saturating::add(flight.tokens.input, flight.tokens.output) > limit) {
    fail_flight_owned(flight, "token_limit", "The flight used more than " + std::to_string(limit) + " tokens.", now);
    return LineEffect::TokenLimit;
  }
  // A step line while a question is open means the runner has moved on, so the question is
  // withdrawn and answer_flight reports NotWaiting from then on. The token limit is checked first
  // because a flight failed there must not be set back to Flying.
  if (flight.status == FlightStatus::NeedsYou) {
    flight.status = FlightStatus::Flying;
    flight.question = nullptr;
  }
  return LineEffect::Changed;
}

// The whole line becomes the question, clipped and masked, which is where waits_for later finds
// stepId and flight_view finds the question, context and options. A newer line replaces an earlier
// question.
LineEffect apply_needs_you(FlightRun& run, const Json& line) {
  records::Flight& flight = run.flight;
  flight.status = FlightStatus::NeedsYou;
  flight.question = step_io_value(run.secrets, line);
  if (const std::string* step_id = text_member(line, "stepId")) {
    // Only a step already recorded is marked as waiting; an unknown id creates no record here,
    // unlike in apply_step.
    for (records::StepRecord& step : flight.steps) {
      if (step.step_id == *step_id) step.status = "waiting";
    }
  }
  return LineEffect::Changed;
}

// Ends the flight. Only the exact status "landed" counts as success; a missing or different status
// fails it. The summary is taken first, so a failed flight keeps one as well.
LineEffect apply_land(FlightRun& run, const Json& line) {
  records::Flight& flight = run.flight;
  const std::uint64_t now = clock::unix_ms();
  flight.summary.reset();
  if (const std::string* summary = text_member(line, "summary"))
    flight.summary = kept_text(*summary, kSummaryChars, run.secrets);
  if (const std::string* status = text_member(line, "status"); status && *status == "landed") {
    flight.status = FlightStatus::Landed;
    flight.ended_at = now;
    return LineEffect::Changed;
  }
  std::string code = "step_failed";
  std::string_view message = kFlightFailed;
  // The error may be plain text or an object, and each missing part keeps its default. "No
  // network" gives code step_failed with that message, while {"code": "timeout"} gives code
  // timeout with the message "The flight failed."
  if (const Json* error = member(line, "error")) {
    if (error->is_string()) message = error->get_ref<const std::string&>();
    if (error->is_object()) {
      if (const std::string* given = text_member(*error, "code")) code = kept_text(*given, kCodeChars, run.secrets);
      if (const std::string* given = text_member(*error, "message")) message = *given;
    }
  }
  // `message` may still be a view into the line, so kept_text makes the masked and shortened copy
  // that the flight owns.
  fail_flight_owned(flight, code, kept_text(message, kErrorChars, run.secrets), now);
  return LineEffect::Changed;
}

// A missing text becomes an empty one, so a notice has its step, title and text fields whatever
// the runner sent.
std::string text_or_empty(const Json& line, std::string_view key, std::size_t max_chars,
                          const std::vector<std::string>& secrets) {
  const std::string* text = text_member(line, key);
  return text ? kept_text(*text, max_chars, secrets) : std::string();
}

// Only publishes an event: the flight's record is not touched, which is why apply_line returns
// None for it.
void apply_notify(const FlightRun& run, const Json& line) {
  const records::Flight& flight = run.flight;
  Json data = {
      {"flightId", flight.id},
      {"botId", flight.bot_id},
      {"botName", flight.bot_name},
      {"step", text_or_empty(line, "step", kNotifyStepChars, run.secrets)},
      {"title", text_or_empty(line, "title", kNotifyTitleChars, run.secrets)},
      {"text", text_or_empty(line, "text", kNotifyTextChars, run.secrets)},
  };
  // The line's texts were masked one by one above; this pass also covers the fields taken from the
  // flight, such as the bot's name.
  darovo::flights::mask_secrets(data, run.secrets);
  runtime::publish(run.state.events, "darovo.notify", std::move(data));
}

// `bot_id` is the bot at which the chain ended: the sending bot for reason "depth", the listener
// that was refused for "loop".
void chain_stopped(const FlightRun& run, const std::string& bot_id, const std::string& event, std::string_view reason,
                   const Json& chain) {
  runtime::publish(run.state.events, "darovo.chain.stopped",
                   {{"botId", bot_id}, {"event", event}, {"reason", std::string(reason)}, {"chain", chain}});
}

// Depth and chain of the flight the event comes from, its own bot last.
std::pair<std::uint64_t, Json> chain_of(const records::Flight& flight) {
  // A flight that no bot event started is the first in its chain. One started by an event is at
  // least second, even when its trigger data has no usable depth. With depth 2 and chain [a, b] in
  // the trigger, a flight of bot c gives depth 3 and [a, b, c].
  std::uint64_t depth = 1;
  Json chain = Json::array();
  if (flight.trigger.type == "bot_event") {
    depth = 2;
    const Json& data = flight.trigger.data;
    if (data.is_object()) {
      if (const Json* given = member(data, "depth"); given && is_whole(*given))
        depth = saturating::add(given->get<std::uint64_t>(), 1);
      if (const Json* earlier = member(data, "chain"); earlier && earlier->is_array()) {
        for (const Json& id : *earlier) {
          if (id.is_string()) chain.push_back(id);
        }
      }
    }
  }
  chain.push_back(flight.bot_id);
  return {depth, std::move(chain)};
}

bool in_chain(const Json& chain, const std::string& bot_id) {
  return std::any_of(chain.begin(), chain.end(), [&](const Json& id) { return id == bot_id; });
}

// Queues one live flight for each listening bot that passes the loop check and its daily limit. A
// refused listener is skipped and the others still get the event, whereas too deep a chain stops
// it for all of them.
void pass_event_on(FlightRun& run, const std::string& event, Json data) {
  const records::Flight& flight = run.flight;
  auto [depth, chain] = chain_of(flight);
  // A flight exactly at kMaxChainDepth may still pass events on. The flights they start are one
  // deeper, and what those emit is stopped here.
  if (depth > kMaxChainDepth) {
    main::log("darovo: chain stopped at " + flight.bot_id + " after " + std::to_string(kMaxChainDepth) +
              " bots (event " + event + ")");
    chain_stopped(run, flight.bot_id, event, "depth", chain);
    return;
  }
  darovo::DarovoStore& store = *run.state.darovo;
  for (const records::FlightPlan& listener : darovo::bot_event_targets(store, event, flight.bot_id)) {
    // Keeps bots from starting each other for ever: if a starts b and b emits an event that a
    // listens for, the chain is [a, b] and a is refused.
    if (in_chain(chain, listener.id)) {
      main::log("darovo: " + listener.id + " already flew in this chain, event " + event + " was not passed on");
      chain_stopped(run, listener.id, event, "loop", chain);
      continue;
    }
    // The limit is the listener's own, not the sender's. The count is taken again for each
    // listener just before queueing, so flights queued earlier count towards it.
    if (darovo::flights::count_today(store, listener.id, clock::unix_ms()) >= listener.limits.flights_per_day) {
      runtime::publish(
          run.state.events, "darovo.limit",
          {{"botId", listener.id}, {"limit", "flightsPerDay"}, {"value", listener.limits.flights_per_day}});
      continue;
    }
    // The chain and depth travel inside the trigger's data, where chain_of reads them back once
    // the new flight emits an event itself. Renaming either key here without changing it there
    // would make chains look shorter than they are.
    records::FlightTrigger trigger{.type = "bot_event",
                                   .data = {{"event", event},
                                            {"data", data},
                                            {"from", flight.bot_id},
                                            {"fromName", flight.bot_name},
                                            {"flightId", flight.id},
                                            {"chain", chain},
                                            {"depth", depth}},
                                   .by = std::nullopt};
    auto queued = queue_flight(run.state, listener, records::FlightMode::Live, std::move(trigger));
    if (!queued) main::log("darovo: could not pass event " + event + " to " + listener.id + ": " + queued.error());
  }
}

// Only live flights reach other bots; a test flight's events are dropped without a log entry. A
// missing event name is checked as empty text, and missing data is passed on as null.
void apply_emit(FlightRun& run, const Json& line) {
  if (run.flight.mode != records::FlightMode::Live) return;
  const std::string* given = text_member(line, "event");
  const std::string event = given ? *given : std::string();
  if (!darovo::plan::valid_event_name(event)) return;
  const Json* data = member(line, "data");
  pass_event_on(run, event, step_io_value(run.secrets, data ? *data : Json(nullptr)));
}

}  // namespace

// Masking comes before the cut, since a secret split at the limit would no longer match as a whole
// and its first part would stay in the text. The text is wrapped in a JSON value because that is
// what mask_secrets works on. Unlike clip_text, this adds no ellipsis.
std::string kept_text(std::string_view text, std::size_t max_chars, const std::vector<std::string>& secrets) {
  Json value = std::string(text);
  darovo::flights::mask_secrets(value, secrets);
  return std::string(utf8::first_chars(value.get_ref<const std::string&>(), max_chars));
}

// Sends a line to its handler and returns what it did to the flight. Notices and emitted events
// give None because they leave the record as it was, and so does a line that does not parse.
LineEffect apply_line(FlightRun& run, std::string_view line) {
  auto value = json::parse(line);
  if (!value) return LineEffect::None;
  const std::string* type = value->is_object() ? text_member(*value, "type") : nullptr;
  // Valid JSON without a text type is reported as Changed, the same as an unknown type at the end,
  // although neither alters a field of the flight.
  if (!type) return LineEffect::Changed;
  if (*type == "step") return apply_step(run, *value);
  if (*type == "needs_you") return apply_needs_you(run, *value);
  if (*type == "land") return apply_land(run, *value);
  if (*type == "notify") {
    apply_notify(run, *value);
    return LineEffect::None;
  }
  if (*type == "emit") {
    apply_emit(run, *value);
    return LineEffect::None;
  }
  return LineEffect::Changed;
}

// Builds the line that hands the runner its flight, plan, secrets and surroundings. It holds the
// secrets' values unmasked, so it must not be logged, stored or published.
std::string start_line(const FlightRun& run) {
  const records::Flight& flight = run.flight;
  Json secrets = Json::object();
  for (const auto& [name, value] : run.secret_map) secrets[name] = value;
  Json domains = Json::array();
  for (std::string_view domain : darovo::plan::kTradingDomains) domains.push_back(std::string(domain));
  const Json line = {
      {"type", "start"},
      {"protocol", 1},
      {"flight",
       {{"id", flight.id},
        {"botId", flight.bot_id},
        {"mode", records::flight_mode_value(flight.mode)},
        {"trigger", records::flight_trigger_value(flight.trigger)},
        {"version", flight.version}}},
      {"plan", json::to_value(run.plan)},
      {"secrets", std::move(secrets)},
      {"engine", {{"port", run.state.port}, {"app", "darovo"}}},
      {"paths",
       {{"darovo", utf8::path_text(run.state.darovo->root)}, {"clients", utf8::path_text(paths::clients_dir())}}},
      {"telegram", run.telegram},
      {"tradingDomains", std::move(domains)},
  };
  // Compact JSON escapes line breaks inside texts, so the newline added here is the only one and
  // marks the end of the message.
  std::string out = json::write_compact(line);
  out += '\n';
  return out;
}

}  // namespace tessivar::darovo_api
