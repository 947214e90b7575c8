// darovo_api: the engine's automation. Owns queueing flights and the checks
// of flying a bot by hand, the flight starter, the flight tasks and the
// runner that flies each flight, the stop of a bot's flights, failing,
// saving and publishing flight records with their events, step values and
// the text clip, the copy of a runner's standard error into the log,
// grounding, answers, the end of the flights in the air at the engine's
// stop, the question view, the scheduler task, and the routes: flights
// with the flight summary value, the overview and the bot list with the
// bot summary, a bot with its versions, launch, fly, test, ground and
// delete with the bot detail, the plan check and save, answers, the
// image route, and the vault and knowledge routes with the blocking-pool
// jobs behind them.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "base/result.hpp"
#include "platform/fd.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records::api {
struct ImageBody;
}  // namespace tessivar::records::api

namespace tessivar::darovo {
struct BotView;
}

namespace tessivar::darovo_api {

struct FlightControl;
class FlightQueue;

// The start-route refusals.
inline constexpr std::string_view kDarovoOnly = "Only Tessivar Darovo and the Hub can do this.";
inline constexpr std::string_view kNoBot = "There is no bot with this id.";
inline constexpr std::string_view kNoSteps = "Add at least one step first.";
inline constexpr std::string_view kInFlight = "This bot is already flying. Wait for it to land.";
inline constexpr std::string_view kNoFlight = "There is no flight with this id.";

// Standard-error lines copied into the log, and how much of each.
inline constexpr std::size_t kStderrLines = 50;
inline constexpr std::size_t kStderrLineChars = 400;
// The reader keeps no more of a line than 400 characters can take.
inline constexpr std::size_t kStderrLineBytes = 4 * kStderrLineChars;

// Saves a new queued flight, publishes it, queues its id and wakes the
// starter; the save's error text when it fails, and then nothing happened.
Result<records::Flight, std::string> queue_flight(api::AppState& state, const records::FlightPlan& plan,
                                                  records::FlightMode mode, records::FlightTrigger trigger);

// What the fly and test routes answer once the bot id is known.
api::Reply start_flight(api::AppState& state, const api::Caller& caller, std::string_view bot_id, bool test);

// At most this many flights are in the air, and one per bot.
inline constexpr std::size_t kFlightsInAir = 2;

inline constexpr std::string_view kRunnerVariable = "TESSIVAR_DAROVO_RUNNER";

// The runner to start: a program with no arguments, or "node" and a script.
struct RunnerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  bool operator==(const RunnerCommand&) const = default;
};

// TESSIVAR_DAROVO_RUNNER when it names a file, else the runner in the
// installed Darovo app's folder; looked up anew at every call.
std::optional<RunnerCommand> find_runner();

// Starts queued flights while places are free, the oldest first whose bot
// is not in the air, each in a flight task of its own on `ex`; drops a
// chosen flight that is no longer queued.
void start_queued_flights(const std::shared_ptr<api::AppState>& state, const boost::asio::any_io_executor& ex);

// One flight in the air, from its start to the report of its end; spawned
// by the starter on a strand of its own.
boost::asio::awaitable<void> flight_task(std::shared_ptr<api::AppState> state, records::Flight flight,
                                         std::shared_ptr<FlightControl> control);

// Flies the queued flight and returns its final record, saved unless its
// bot is gone. Never fails: every outcome is a record.
boost::asio::awaitable<records::Flight> fly_flight(api::AppState& state, records::Flight flight,
                                                   FlightControl& control);

// The bot's queued flights leave the queue and end grounded; its flights in
// the air get their ground signal. Ids whose record does not load stay.
void stop_bot_flights(api::AppState& state, std::string_view bot_id);

// Failed with this error, ended at `at_ms` unless already ended, no
// question; nothing saved or published.
void fail_flight(records::Flight& flight, std::string_view code, std::string_view message, std::uint64_t at_ms);
void fail_flight_owned(records::Flight& flight, std::string_view code, std::string message, std::uint64_t at_ms);

// A failed save is logged; the event goes out either way.
void save_and_publish(api::AppState& state, const records::Flight& flight);
// The file's bytes built in `scratch`, reused from one save to the next.
void save_and_publish(api::AppState& state, const records::Flight& flight, std::string& scratch);
// A flight of a deleted bot is not written: its folder would come back,
// and the record with it into the index.
Status<std::string> save_unless_gone(api::AppState& state, const records::Flight& flight, std::string& scratch);
void publish_flight(const api::AppState& state, const records::Flight& flight);
void publish_bots_changed(const api::AppState& state, std::string_view bot_id);
// darovo.limit: the bot reached its flights per day, so a flight was not
// queued.
void publish_limit(const api::AppState& state, const records::FlightPlan& plan);

// A step's input or output as stored: clipped, then masked.
nlohmann::json step_io_value(const std::vector<std::string>& secrets, const std::optional<nlohmann::json>& value);

// The first `max_chars` characters and "…" when the text has more.
std::string clip_text(std::string_view text, std::size_t max_chars);

// The summary's keys, sorted, for events and listings.
nlohmann::json flight_value(const records::FlightSummary& summary);

// Copies the first lines of a runner's standard error into the log, each
// cut, masked and redacted, until the stream ends, breaks or carries a line
// that is not UTF-8.
boost::asio::awaitable<void> log_runner_stderr(platform::Fd stderr_pipe, std::string flight_id,
                                               std::vector<std::string> secrets);

// ---- grounding, answers and the engine's stop ----

// Grounds the bot in the store, then stops its flights, logs and publishes;
// the store's error text, and then nothing else happened.
Status<std::string> ground(api::AppState& state, std::string_view bot_id, std::string_view who);
// Every launched bot, ascending by id; how many grounded.
std::size_t ground_all(api::AppState& state, std::string_view who);

enum class AnswerOutcome { NotFound, NotWaiting, NotRunning, Sent };

// Hands the answer line to the waiting flight; never waits and writes
// nothing to the record.
AnswerOutcome answer_flight(api::AppState& state, std::string_view flight_id, std::string_view step_id,
                            const nlohmann::json& answer, std::string_view by);

// At the engine's stop: the flights whose runner runs end failed with
// "engine_stopped", their runners' trees killed one after the other.
void fail_open_flights(FlightQueue& flights, api::AppState& state);

inline constexpr std::size_t kQuestionChars = 600;

// One step over `list` from `next`: the question view of the next entry
// that waits for the user and whose record loads with a question; nothing
// at the end. `next` is left past the entry returned.
std::optional<nlohmann::json> flight_view(api::AppState& state, const std::vector<records::FlightSummary>& list,
                                          std::size_t& next);

// ---- the scheduler ----

struct SchedulerTiming {
  std::chrono::milliseconds period{std::chrono::seconds(5)};
  std::chrono::milliseconds prune_every{std::chrono::seconds(3600)};
};

inline constexpr std::uint64_t kMaxInboxCopy = 20'971'520;
inline constexpr std::size_t kInboxEntries = 20;

// The name a file's copy takes in a bot's inbox.
std::string inbox_name(std::string_view name);

// Darovo's clock and the one caller of the starter: a full pass on every
// tick of the period's grid, the starter alone at every wake-up between.
// Ends at the engine's stop, when nothing may start any more.
boost::asio::awaitable<void> run_scheduler(std::shared_ptr<api::AppState> state, SchedulerTiming timing = {});

// ---- the routes ----

// Runs `work` on the blocking pool and answers what it returns; 500
// "internal" with the failure's text when it threw. Compiled once, so a
// route file pays no pool hop of its own.
boost::asio::awaitable<api::Reply> blocking_reply(const api::AppState& state, std::function<api::Reply()> work);

// The bot summary: the view's keys, sorted, with `groundedByZeph`,
// `lastFlight` and `nextFlightAt` left out when the view has none.
nlohmann::json bot_value(const darovo::BotView& view);

// POST /engine/v1/darovo/image: one picture made for a bot, answered with
// its library item once the job has ended.
boost::asio::awaitable<api::Reply> post_image(api::AppState& state, const api::Caller& caller, api::Request& req,
                                              records::api::ImageBody body);

// Every route of the module: one line per route file, each file
// registering its own routes beside their handlers (the image route's
// registration is measured where it stands, in the list itself).
void register_routes(api::Router& router);
void register_flight_routes(api::Router& router);
void register_overview_routes(api::Router& router);
void register_bot_routes(api::Router& router);
void register_plan_routes(api::Router& router);
void register_answer_route(api::Router& router);
void register_vault_routes(api::Router& router);
void register_knowledge_routes(api::Router& router);

}  // namespace tessivar::darovo_api
