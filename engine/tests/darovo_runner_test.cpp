// Flights flown through the real starter and flight tasks by the fake
// runner: the start line, every line of the protocol, the failures, the
// deadlines, grounding, bot-event chains, the places in the air and the
// failure count, and where the runner is found.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/queue.hpp"
#include "darovo_bots.hpp"
#include "darovo_rig.hpp"
#include "doubles/fake_runner.hpp"
#include "doubles/telegram_double.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "platform/pipe_stream.hpp"
#include "runtime/events.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "support/engine_log.hpp"
#include "support/event_log.hpp"
#include "support/process_state.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::darovo_api::flying {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using namespace testing_rig;
using nlohmann::json;
using records::FlightMode;
using records::FlightStatus;

// ---- the start line -----------------------------------------------------------

TEST(DarovoRunner, StartLineAndEnvironmentWithoutTelegram) {
  Rig rig;
  // The script is a JSON array the fake runner works through in order. A "line" entry goes to the
  // engine as one protocol line, while the other keys used in these tests make the runner wait,
  // exit, write to stderr or send broken input.
  auto plan = rig.bot("plain", R"([{"line":{"type":"land","status":"landed","summary":"done"}}])");
  records::Flight flight = rig.fly(plan);
  EXPECT_EQ(flight.status, FlightStatus::Landed);
  EXPECT_EQ(flight.summary, "done");
  ASSERT_TRUE(flight.started_at && flight.ended_at);

  auto starts = rig.records();
  ASSERT_EQ(starts.size(), 1u);
  const json& start = starts[0]["start"];
  std::vector<std::string> keys;
  // nlohmann::json keeps object members sorted by key, so the expected list is alphabetical
  // whatever order the engine wrote. Comparing the whole list also catches a member that was
  // added, not just one that went missing.
  for (auto& [key, value] : start.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"engine", "flight", "paths", "plan", "protocol", "secrets", "telegram",
                                            "tradingDomains", "type"}));
  EXPECT_EQ(start["type"], "start");
  EXPECT_EQ(start["protocol"], 1);
  EXPECT_EQ(start["secrets"], json::object());
  EXPECT_TRUE(start["telegram"].is_null());
  // Only the number of domains is pinned here, not their names, so adding or removing one means
  // changing this figure as well.
  EXPECT_EQ(start["tradingDomains"].size(), 66u);
  EXPECT_EQ(start["engine"], (json{{"app", "darovo"}, {"port", rig.engine().port()}}));
  EXPECT_EQ(start["paths"],
            (json{{"clients", paths::clients_dir().string()}, {"darovo", paths::darovo_dir().string()}}));
  EXPECT_EQ(start["flight"], (json{{"botId", "plain"},
                                   {"id", flight.id},
                                   {"mode", "live"},
                                   {"trigger", {{"by", "hub"}, {"type", "manual"}}},
                                   {"version", plan.version}}));
  EXPECT_EQ(start["plan"]["id"], "plain");
  EXPECT_EQ(start["plan"].size(), 10u);

  const json& env = starts[0]["env"];
  EXPECT_EQ(env["TESSIVAR_ENGINE_PORT"], std::to_string(rig.engine().port()));
  EXPECT_EQ(env["NODE_NO_WARNINGS"], "1");
  EXPECT_EQ(env["HOME"], rig.engine().home().string()) << "the engine's own environment is inherited";
  EXPECT_EQ(starts[0]["argv"].size(), 1u);
}

// The fake Telegram server stands in for the real API through TESSIVAR_TELEGRAM_API. The test
// follows one message from the start line, which hands the runner the address, token and chats, to
// the request that arrives at the server.
TEST(DarovoRunner, StartLineWithTelegramAndAMessageSent) {
  doubles::TelegramDouble telegram;
  ASSERT_TRUE(telegram.ok());
  ScopedEnv api("TESSIVAR_TELEGRAM_API", telegram.url());
  const std::string token = "4242:secret-token-value";
  telegram.script(token, {});
  Rig rig;
  darovo::DarovoStore& store = *rig.state().darovo;
  store.telegram.connect("ops_bot", "Ops Bot");
  store.telegram.record_chat(-100, "Ops", "group", std::nullopt);
  // This chat is recorded but never set to Allowed. The plan asks for both "ops" and "other", yet
  // the start line is expected to name only ops, so a plan's permission alone does not open a
  // chat.
  store.telegram.record_chat(-200, "Other", "group", std::nullopt);
  ASSERT_TRUE(store.telegram.set_chat(-100, records::ChatState::Allowed, "ops").first);
  ASSERT_TRUE(store.vault.put("TELEGRAM_BOT_TOKEN", token));
  auto plan = rig.bot("teller", R"([{"telegram":"hello"},{"line":{"type":"land","status":"landed"}}])",
                      R"("triggers":[{"type":"telegram","chat":"ops"}],"permissions":{"telegram":["ops","other"]})");
  EXPECT_EQ(rig.fly(plan).status, FlightStatus::Landed);

  // What the fake runner records piles up over all flights of one rig. That is why one start is
  // expected here and two after the second flight below, with the newer one at index 1.
  auto starts = rig.recorded("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["telegram"],
            (json{{"api", telegram.url()}, {"chats", {{"ops", -100}}}, {"token", token}, {"username", "ops_bot"}}));
  auto sent = rig.recorded("telegram");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "HTTP/1.1 200 OK");
  bool reached = false;
  // The Bot API carries the token in the request path, so a match on the full target shows both
  // that the right method was called and that the runner used the token it was given.
  for (const auto& request : telegram.received()) reached |= request.target == "/bot" + token + "/sendMessage";
  EXPECT_TRUE(reached);

  // Without the token in the vault there is no Telegram object, and no failure.
  ASSERT_TRUE(store.vault.remove("TELEGRAM_BOT_TOKEN"));
  // The same plan flies again, with its telegram entry still in the script. The Telegram part of
  // the start line is worked out anew for each flight, so the emptied vault shows up at once.
  EXPECT_EQ(rig.fly(plan).status, FlightStatus::Landed);
  starts = rig.recorded("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[1]["telegram"].is_null());
}

// ---- the lines of the protocol ------------------------------------------------

TEST(DarovoRunner, StepLinesBuildTheStepRecords) {
  Rig rig;
  // Step lines with the same stepId update one record, and a stepId that is not a string makes
  // none, so five step lines leave three records. The error on a land line whose status is
  // "landed" is disregarded.
  auto plan = rig.bot("steps", R"([
    {"line":{"type":"step","stepId":"a"}},
    {"line":{"type":"step","stepId":"b","status":"running","tokens":{"input":10,"output":5},"input":{"q":1},"error":"first"}},
    {"line":{"type":"step","stepId":"b","status":"failed","tokens":{"input":-3,"output":2.5},"output":[1,2]}},
    {"line":{"type":"step","stepId":"c","status":"a-status-longer-than-sixteen","tokens":{"input":1,"output":1}}},
    {"line":{"type":"step","stepId":7}},
    {"line":{"type":"land","status":"landed","summary":"ok","error":{"code":"ignored","message":"ignored"}}}])");
  records::Flight flight = rig.fly(plan);
  EXPECT_EQ(flight.status, FlightStatus::Landed);
  EXPECT_FALSE(flight.error);
  ASSERT_EQ(flight.steps.size(), 3u);
  const records::StepRecord& a = flight.steps[0];
  EXPECT_EQ(a.step_id, "a");
  // A step line without a status counts as finished: the status becomes "done", an end time is set
  // and the tokens stay at zero.
  EXPECT_EQ(a.status, "done");
  EXPECT_TRUE(a.ended_at);
  EXPECT_EQ(a.tokens, (records::Tokens{0, 0}));
  const records::StepRecord& b = flight.steps[1];
  EXPECT_EQ(b.status, "failed");
  // The second line for b reports -3 and 2.5 tokens. Neither is a whole number of zero or more, so
  // the counts of the first line, 10 and 5, stand.
  EXPECT_EQ(b.tokens, (records::Tokens{10, 5}));
  // The second line for b has no input and the earlier one is kept, unlike the error, which each
  // line for the step sets or clears.
  EXPECT_EQ(b.input, (json{{"q", 1}}));
  EXPECT_EQ(b.output, json::array({1, 2}));
  EXPECT_FALSE(b.error) << "a line without an error clears it";
  EXPECT_TRUE(b.ended_at);
  // A status is cut to 16 characters. The cut text is not one of the finished states, so the step
  // gets no end time.
  EXPECT_EQ(flight.steps[2].status, "a-status-longer-");
  EXPECT_FALSE(flight.steps[2].ended_at);
  // The flight's total is the sum over its steps: 0 + 10 + 1 = 11 for input and 0 + 5 + 1 = 6 for
  // output.
  EXPECT_EQ(flight.tokens, (records::Tokens{11, 6}));
}

// Each row is a script and the way its flight must end. Only an explicit "landed" lands a flight:
// a missing or unknown status fails it, with the runner's own code and message where it sent them
// and step_failed or a stock message where it did not.
TEST(DarovoRunner, LandVariantsAndFailures) {
  const struct {
    const char* name;
    std::string script;
    FlightStatus status;
    std::string code;
    std::string message;
  } cases[] = {
      {"landed", R"([{"line":{"type":"land","status":"landed"}}])", FlightStatus::Landed, "", ""},
      {"failed, no error", R"([{"line":{"type":"land","status":"failed"}}])", FlightStatus::Failed, "step_failed",
       "The flight failed."},
      {"error text", R"([{"line":{"type":"land","error":"It broke."}}])", FlightStatus::Failed, "step_failed",
       "It broke."},
      {"error object",
       R"([{"line":{"type":"land","status":"crashed","error":{"code":"no_feed","message":"No feed."}}}])",
       FlightStatus::Failed, "no_feed", "No feed."},
      {"runner exits", R"([{"exit":0}])", FlightStatus::Failed, "runner_exit",
       "The runner stopped before the flight landed."},
      {"line not UTF-8", R"([{"invalid_utf8":1},{"end":"stay"}])", FlightStatus::Failed, "runner_exit",
       "The runner stopped before the flight landed."},
      {"token limit on the second line",
       R"([{"line":{"type":"step","stepId":"a","tokens":{"input":300,"output":300}}},
           {"line":{"type":"step","stepId":"b","tokens":{"input":250,"output":250}}},
           {"line":{"type":"step","stepId":"c"}},{"end":"stay"}])",
       FlightStatus::Failed, "token_limit", "The flight used more than 1000 tokens."},
  };
  Rig rig;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share the limit of 1000 tokens, but only the last one reaches it: 300 + 300 after
    // the first step is 600, and 250 + 250 more makes 1100. Bots are numbered by row, so that row
    // flies as land6, and a row put in before it would shift the name looked up after the loop.
    auto plan = rig.bot("land" + std::to_string(n++), c.script, R"("limits":{"tokensPerFlight":1000})");
    records::Flight flight = rig.fly(plan);
    EXPECT_EQ(flight.status, c.status);
    // An empty code marks a row that must end without an error, so the checks of code and message
    // do not apply to it.
    if (c.code.empty()) {
      EXPECT_FALSE(flight.error);
      continue;
    }
    ASSERT_TRUE(flight.error);
    EXPECT_EQ(flight.error->code, c.code);
    EXPECT_EQ(flight.error->message, c.message);
    EXPECT_TRUE(flight.ended_at);
  }
  // The token limit failed the flight on its second step: the third never came in.
  auto limited = darovo::flights::list(*rig.state().darovo, std::string("land6"), 1);
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].steps, 2u);
}

TEST(DarovoRunner, GarbageUnknownNotifyAndStderrLines) {
  Rig rig;
  // The subscription is made before the flight is queued, because the count of flight events below
  // includes the one for queueing.
  runtime::EventSubscription events = runtime::subscribe(rig.state().events);
  const std::string long_text(5000, 'n');
  // The first three raw entries are not valid JSON and are passed over without a flight event. The
  // progress line and the bare 42 do parse, and although they change nothing in the steps, each of
  // them still publishes the flight.
  auto plan = rig.bot("chatty", R"([{"raw":"hello"},{"raw":""},{"raw":"[1,2"},{"line":{"type":"progress"}},
    {"line":42},{"raw":"{\"type\":\"step\",\"stepId\":\"crlf\"}\r"},
    {"line":{"type":"notify","step":"s1","title":7,"text":")" +
                                    long_text + R"("}},
    {"stderr":60},{"line":{"type":"land","status":"landed"}}])");
  records::Flight flight = rig.fly(plan);
  EXPECT_EQ(flight.status, FlightStatus::Landed);
  ASSERT_EQ(flight.steps.size(), 1u);
  EXPECT_EQ(flight.steps[0].step_id, "crlf") << "the carriage return before the line feed is dropped";

  auto all = drain_events(events);
  auto notes = event_kinds(all, "darovo.notify");
  ASSERT_EQ(notes.size(), 1u);
  json note = json::parse(notes[0]);
  // The 5000 characters of text are cut to 1000, and the title, sent as the number 7, becomes an
  // empty string rather than stopping the notification.
  EXPECT_EQ(note["text"].get<std::string>().size(), 1000u);
  EXPECT_EQ(note["title"], "");
  EXPECT_EQ(note["step"], "s1");
  EXPECT_EQ(note["botName"], "Bot chatty");
  // queued, flying, the unknown kind twice (progress, 42), the step, the land, the final record.
  EXPECT_EQ(event_kinds(all, "darovo.flight").size(), 7u);

  ASSERT_TRUE(
      wait_until([&] { return count_starting(engine_log_lines(), "darovo runner " + flight.id + ": ") == 50; }));
  auto lines = engine_log_lines();
  EXPECT_EQ(count_starting(lines, "darovo runner " + flight.id + ": runner line 1"), 11u) << "1 and 10 to 19";
  EXPECT_EQ(count_starting(lines, "darovo runner " + flight.id + ": runner line 51"), 0u);
}

// The secret is sent back through every channel the runner has here: a step's output and error,
// the summary and stderr. Each must show four bullets in its place, while the text around it stays
// as it was.
TEST(DarovoRunner, SecretsAreMaskedInStepsErrorsSummaryAndLog) {
  Rig rig;
  const std::string secret = "s3cr3t-value-123";
  ASSERT_TRUE(rig.state().darovo->vault.put("API_KEY", secret));
  auto plan = rig.bot("masked", R"([
    {"line":{"type":"step","stepId":"a","output":{"text":"key {{secret.API_KEY}}"},"error":"bad {{secret.API_KEY}}"}},
    {"stderr":"log {{secret.API_KEY}}"},
    {"line":{"type":"land","status":"landed","summary":"used {{secret.API_KEY}}"}}])");
  records::Flight flight = rig.fly(plan);
  EXPECT_EQ(flight.status, FlightStatus::Landed);
  ASSERT_EQ(flight.steps.size(), 1u);
  EXPECT_EQ(flight.steps[0].output, (json{{"text", "key \u2022\u2022\u2022\u2022"}}));
  EXPECT_EQ(flight.steps[0].error, "bad \u2022\u2022\u2022\u2022");
  EXPECT_EQ(flight.summary, "used \u2022\u2022\u2022\u2022");
  auto starts = rig.recorded("start");
  ASSERT_EQ(starts.size(), 1u);
  // The start line has to carry the real value, since the runner needs it to do its work. Masking
  // applies to what comes back from the runner, not to what is sent to it.
  EXPECT_EQ(starts[0]["secrets"], (json{{"API_KEY", secret}}));
  // Waiting for the stderr line first matters: a search of the log before that line was written
  // would find no secret and prove nothing.
  ASSERT_TRUE(wait_until([&] { return count_starting(engine_log_lines(), "darovo runner " + flight.id) == 1; }));
  for (const std::string& line : engine_log_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Lines that are too long are thrown away whole, and reading goes on at the next line, so the step
// sent afterwards is still understood. Two overlong entries are sent but a single log line is
// expected, so the notice does not repeat within a flight.
TEST(DarovoRunner, OverlongLineIsDroppedWhole) {
  Rig rig;
  auto plan = rig.bot("long", R"([{"overlong":1},{"overlong":5},{"line":{"type":"step","stepId":"after"}},
    {"line":{"type":"land","status":"landed"}}])");
  records::Flight flight = rig.fly(plan);
  EXPECT_EQ(flight.status, FlightStatus::Landed);
  ASSERT_EQ(flight.steps.size(), 1u);
  EXPECT_EQ(flight.steps[0].step_id, "after");
  EXPECT_EQ(count_starting(engine_log_lines(), "darovo: flight " + flight.id + " dropped a runner line"), 1u);
}

// ---- failures before and at the start -----------------------------------------

TEST(DarovoRunner, FailuresBeforeTheLoop) {
  Rig rig;
  runtime::EventSubscription events = runtime::subscribe(rig.state().events);
  const std::filesystem::path plain_file = rig.engine().home() / "not-a-program";
  // The file is left with mode 0600, so it exists and can be read but has no execute bit.
  // Executing it gives EACCES, which is error 13 in the expected message.
  write_file(plain_file, "just text");
  ::chmod(plain_file.c_str(), 0600);
  // This makes the start line far larger than the 64 KiB a Linux pipe holds by default. The engine
  // cannot finish writing it to a runner that exits without reading, so the closed pipe is sure to
  // be noticed during the write.
  const std::string pad(300'000, 'p');

  struct Case {
    const char* name;
    std::string members;
    const char* variable;  // set for this row
    std::string value;
    std::string code;
    std::string message;
    bool started;  // whether the runner recorded a start
  };
  const Case cases[] = {
      {"secret missing", R"("steps":[{"id":"s1","type":"notify","text":"{{secret.API_KEY}} {{secret.B_KEY}}"}])",
       nullptr, "", "secret_missing", "Add API_KEY, B_KEY in Connections.", false},
      {"no runner", "", kRunnerVariable.data(), "", "runner_missing",
       "The Darovo runner is not installed. Install Tessivar Darovo from the Hub.", false},
      {"not a program", "", kRunnerVariable.data(), plain_file.string(), "runner_failed",
       "Could not start the Darovo runner: Permission denied (os error 13)", false},
      {"exits before reading", R"("steps":[{"id":"s1","type":"notify","text":")" + pad + R"("}])",
       "FAKE_RUNNER_EXIT_AT_ONCE", "1", "runner_failed", "The Darovo runner closed before the flight started.", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> env;
    // An empty value is passed as a null pointer, for the row in which no runner may be named. The
    // optional lives for one pass of the loop, so a row's setting does not reach the next row.
    if (c.variable) env.emplace(c.variable, c.value.empty() ? nullptr : c.value.c_str());
    auto plan = add_bot(rig.state(), "early" + std::to_string(n++), c.members);
    records::Flight flight = rig.fly(plan);
    EXPECT_EQ(flight.status, FlightStatus::Failed);
    ASSERT_TRUE(flight.error);
    EXPECT_EQ(flight.error->code, c.code);
    EXPECT_EQ(flight.error->message, c.message);
    // The rig is shared by all rows and its records add up, so a row that did start a runner would
    // have to come last for this check to hold for the others.
    EXPECT_EQ(rig.recorded("start").empty(), !c.started);
  }
  // Neither the missing runner nor the stop of the engine counts against a bot.
  auto all = drain_events(events);
  // Four flights fail but only three bot changes are published, because runner_missing is left out
  // of the failure count.
  EXPECT_EQ(event_kinds(all, "darovo.bots.changed").size(), 3u);
}

TEST(DarovoRunner, BotGoneBeforeItsFlightStarts) {
  // The starter is held back, so both flights are still queued when their bots disappear. With it
  // running, either could be in the air before the deletion.
  Rig rig(quick_timing(), false);
  runtime::EventSubscription events = runtime::subscribe(rig.state().events);
  const std::string land = R"([{"line":{"type":"land","status":"landed"}}])";
  // Deleted with its records: the starter drops the flight.
  const std::string dropped = rig.queue(rig.bot("deleted", land));
  ASSERT_TRUE(darovo::delete_bot(*rig.state().darovo, "deleted"));
  // Its plan gone while the flight still stands: the flight fails, and
  // nothing is written for the bot that is no more.
  const std::string failed = rig.queue(rig.bot("gone", land));
  // The bot is taken out of the registry and its folder removed by hand, because delete_bot also
  // deletes the flight records, as the first case shows. Here the queued record has to outlive its
  // bot.
  rig.state().darovo->with_registry([](darovo::Registry& r) { r.bots.erase("gone"); });
  std::filesystem::remove_all(rig.state().darovo->root / "bots" / "gone");
  // Queueing has published events of its own. They are emptied out so that the count below covers
  // only what the starter does.
  drain_events(events);
  rig.start_starter();
  std::vector<json> published;
  ASSERT_TRUE(wait_until([&] {
    // Draining removes the events it returns, so the results of each poll are gathered in a list
    // outside the condition. Otherwise an event seen while the flight still held its place in the
    // air would be lost.
    for (const std::string& e : event_kinds(drain_events(events), "darovo.flight")) published.push_back(json::parse(e));
    return !published.empty() && rig.in_air() == 0;
  }));
  ASSERT_EQ(published.size(), 1u) << "nothing of the dropped flight";
  EXPECT_EQ(published[0]["id"], failed);
  EXPECT_EQ(published[0]["status"], "failed");
  EXPECT_EQ(published[0]["error"], (json{{"code", "bot_missing"}, {"message", "The bot was deleted."}}));
  EXPECT_TRUE(rig.recorded("start").empty());
  EXPECT_EQ(rig.load(failed).status, FlightStatus::Queued) << "the record on disk is left alone";
  EXPECT_FALSE(darovo::flights::load(*rig.state().darovo, dropped));
}

// ---- deadlines and answers ----------------------------------------------------

TEST(DarovoRunner, SilenceTimesOut) {
  Rig rig;
  auto plan = rig.bot("silent", R"([{"end":"wait"}])", R"("limits":{"timeoutSec":10})");
  records::Flight flight = rig.fly(plan);
  ASSERT_TRUE(flight.error);
  EXPECT_EQ(flight.error->code, "timeout");
  EXPECT_EQ(flight.error->message, "The flight took longer than 10 seconds.");
  // The limit is ten seconds, and 100 ms are allowed for the difference between the timer and the
  // recorded times.
  EXPECT_GE(*flight.ended_at - *flight.started_at, 9'900u);
}

// The start line is again too large for the pipe, but this runner stays alive without reading, so
// the write itself blocks. The flight's time limit must cover that write too, and the runner must
// be gone afterwards.
TEST(DarovoRunner, RunnerThatNeverReadsTimesOut) {
  ScopedEnv no_read("FAKE_RUNNER_NO_READ", "1");
  Rig rig;
  const std::string pad(300'000, 'p');
  auto plan = add_bot(rig.state(), "deaf",
                      R"("steps":[{"id":"s1","type":"notify","text":")" + pad + R"("}],"limits":{"timeoutSec":10})");
  const std::string id = rig.queue(plan);
  // The process id is known only while the flight is listed among the runners. It is read as soon
  // as the entry appears, since it is needed after the flight has ended and the entry is gone.
  ASSERT_TRUE(
      wait_until([&] { return rig.state().flights->with_runners([&](RunnerMap& r) { return r.contains(id); }); }));
  const std::uint32_t pid = rig.state().flights->with_runners([&](RunnerMap& r) { return r.at(id); });
  records::Flight flight = rig.finished(id);
  ASSERT_TRUE(flight.error);
  EXPECT_EQ(flight.error->code, "timeout");
  EXPECT_TRUE(wait_until([&] { return process_ended(pid); }, 5s));
}

TEST(DarovoRunner, AnswerEndsWaitingAndMovesTheDeadline) {
  // With an hour for answers and a day for idling, the flight's own limit of ten seconds is the
  // one deadline that can end this test.
  Rig rig(FlightTiming{.answer = 1h, .ground_grace = 1s, .idle = 24h});
  auto plan = rig.bot("asker", R"([{"line":{"type":"step","stepId":"ok","status":"running"}},
    {"line":{"type":"needs_you","stepId":"ok","question":"Go on?"}},{"wait_answer":1},{"end":"wait"}])",
                      R"("limits":{"timeoutSec":10})");
  const std::string id = rig.queue(plan);
  rig.wait_status(id, FlightStatus::NeedsYou);
  records::Flight waiting = rig.load(id);
  EXPECT_EQ(waiting.question, (json{{"question", "Go on?"}, {"stepId", "ok"}, {"type", "needs_you"}}));
  EXPECT_EQ(waiting.steps.at(0).status, "waiting");
  // These six seconds are spent waiting for an answer and must not count as flying time. If they
  // did, the flight would end about ten seconds after its start instead of about sixteen.
  std::this_thread::sleep_for(6s);
  const std::string answer = R"({"answer":true,"by":"hub","stepId":"ok","type":"answer"})";
  rig.answer(id, answer);
  rig.wait_status(id, FlightStatus::Flying);
  EXPECT_TRUE(rig.load(id).question.is_null());
  records::Flight flight = rig.finished(id);
  ASSERT_TRUE(flight.error);
  EXPECT_EQ(flight.error->code, "timeout");
  // Ten seconds of flying plus the six spent waiting.
  EXPECT_GE(*flight.ended_at - *flight.started_at, 15'800u);
  auto received = rig.recorded("received");
  ASSERT_GE(received.size(), 1u);
  // The answer reaches the runner as the very text that was handed in, compared here as a string
  // and not as parsed JSON.
  EXPECT_EQ(received[0], answer);
}

TEST(DarovoRunner, NoAnswerAndASecondQuestionKeepsTheHour) {
  Rig rig;  // answers wait 3 s here
  auto plan = rig.bot("unanswered", R"([{"line":{"type":"needs_you","question":"One?"}},{"sleep_ms":2000},
    {"line":{"type":"needs_you","question":"Two?"}},{"end":"wait"}])");
  const std::string id = rig.queue(plan);
  rig.wait_status(id, FlightStatus::NeedsYou);
  const auto asked = clock::unix_ms();
  records::Flight flight = rig.finished(id);
  ASSERT_TRUE(flight.error);
  EXPECT_EQ(flight.error->code, "no_answer");
  EXPECT_EQ(flight.error->message, "Nobody answered the approval in time, so the flight stopped safely.");
  EXPECT_LT(*flight.ended_at - asked, 4'500u) << "the second question did not restart the wait";
  EXPECT_TRUE(flight.question.is_null());
}

// ---- grounding and the runner's tree ------------------------------------------

TEST(DarovoRunner, GroundingObeyingAndIgnoringRunners) {
  // The obeying runner has all the time it needs to read the ground line, so
  // its own exit ends its flight; the ignoring one is ended by the grace,
  // which may run out before a slow machine lets it read the line at all.
  const struct {
    const char* name;
    std::string end;
    FlightTiming timing;
    std::uint64_t at_least_ms;
    bool reads_the_line;
  } cases[] = {{"obeys", "wait", obeying_timing(), 0, true}, {"ignores", "ignore", quick_timing(), 900, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.timing);
    const std::string bot = "grounded" + std::to_string(n++);
    auto plan = rig.bot(bot, R"([{"line":{"type":"step","stepId":"a","status":"running"}},{"end":")" + c.end + "\"}]");
    const std::string id = rig.queue(plan);
    // A recorded step shows that the runner has read its start line and is at work, so its process
    // id can be looked up and the grounding meets a flight that is really in the air.
    ASSERT_TRUE(wait_until([&] { return !rig.load(id).steps.empty(); }));
    const std::uint32_t pid = rig.state().flights->with_runners([&](RunnerMap& r) { return r.at(id); });
    // The time is taken before the stop is asked for, so the measured span can only be longer than
    // the grace, never shorter.
    const auto grounded_at = clock::unix_ms();
    stop_bot_flights(rig.state(), bot);
    records::Flight flight = rig.finished(id);
    EXPECT_EQ(flight.status, FlightStatus::Grounded);
    EXPECT_FALSE(flight.error);
    EXPECT_GE(*flight.ended_at - grounded_at, c.at_least_ms);
    // There is no waiting here: by the time a grounded flight has its final record, its runner
    // must already have ended.
    EXPECT_TRUE(process_ended(pid));
    if (!c.reads_the_line) continue;
    bool told = false;
    for (const json& line : rig.recorded("received")) told |= line == R"({"type":"ground"})";
    EXPECT_TRUE(told);
  }
}

// The runner lands but stays alive and has started a process of its own. Landing must therefore
// end the whole tree, not only the direct child, or the grandchild would be left running.
TEST(DarovoRunner, LandEndsTheRunnerAndItsGrandchild) {
  Rig rig;
  auto plan = rig.bot("family", R"([{"grandchild":1},{"line":{"type":"land","status":"landed"}},{"end":"stay"}])");
  records::Flight flight = rig.fly(plan);
  EXPECT_EQ(flight.status, FlightStatus::Landed);
  auto starts = rig.records();
  ASSERT_FALSE(starts.empty());
  const auto runner = starts[0]["pid"].get<std::uint32_t>();
  auto grandchildren = rig.recorded("grandchild");
  ASSERT_EQ(grandchildren.size(), 1u);
  // The final record may be written before the processes are gone, so their end is polled for up
  // to five seconds.
  EXPECT_TRUE(wait_until([&] { return process_ended(runner); }, 5s));
  EXPECT_TRUE(wait_until([&] { return process_ended(grandchildren[0].get<std::uint32_t>()); }, 5s));
  EXPECT_FALSE(rig.state().flights->with_runners([&](RunnerMap& r) { return r.contains(flight.id); }));
}

// ---- places in the air and the failure count ------------------------------------

TEST(DarovoRunner, TwoInTheAirAndOnePerBot) {
  // The starter is held back until all three flights are queued, so that it finds them together
  // and the order of the queue decides which two fly.
  Rig rig(quick_timing(), false);
  const std::string until_answer =
      R"([{"line":{"type":"step","stepId":"a","status":"running"}},{"wait_answer":1},{"line":{"type":"land","status":"landed"}}])";
  const std::string done = R"({"type":"answer"})";
  auto a = rig.bot("a", until_answer);
  auto b = rig.bot("b", until_answer);
  auto c = rig.bot("c", until_answer);

  // Three bots queued at once: two fly, the third when one of them lands.
  const std::string fa = rig.queue(a), fb = rig.queue(b), fc = rig.queue(c);
  rig.start_starter();
  rig.wait_status(fa, FlightStatus::Flying);
  rig.wait_status(fb, FlightStatus::Flying);
  // That a flight does not start can only be seen by giving it time to. The pause lets the starter
  // take the third flight if it wrongly would.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.load(fc).status, FlightStatus::Queued);
  EXPECT_EQ(rig.in_air(), 2u);
  rig.answer(fa, done);
  EXPECT_EQ(rig.finished(fa).status, FlightStatus::Landed);
  rig.wait_status(fc, FlightStatus::Flying);
  for (const auto& id : {fb, fc}) {
    rig.answer(id, done);
    EXPECT_EQ(rig.finished(id).status, FlightStatus::Landed);
  }

  // A in the air, then another of A and one of B queued: B passes A's.
  const std::string fa1 = rig.queue(a);
  rig.wait_status(fa1, FlightStatus::Flying);
  // One place is free, but bot a already has a flight in the air, so fa2 must wait although it was
  // queued first. The starter has to look past it to fb2 and not stop at the head of the queue.
  const std::string fa2 = rig.queue(a);
  const std::string fb2 = rig.queue(b);
  rig.wait_status(fb2, FlightStatus::Flying);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.load(fa2).status, FlightStatus::Queued);
  rig.answer(fa1, done);
  EXPECT_EQ(rig.finished(fa1).status, FlightStatus::Landed);
  rig.wait_status(fa2, FlightStatus::Flying);
  for (const auto& id : {fa2, fb2}) {
    rig.answer(id, done);
    EXPECT_EQ(rig.finished(id).status, FlightStatus::Landed);
  }
}

// Only live failures in a row count. The run is fail, fail, land, fail, fail, a failed test
// flight, fail: the landing sets the count back to zero, the test flight leaves it at two, and the
// last failure is the third.
TEST(DarovoRunner, ThreeFailedLiveFlightsGroundTheBot) {
  Rig rig;
  const std::string fail = R"([{"line":{"type":"land","error":"Broke."}}])";
  const std::string land = R"([{"line":{"type":"land","status":"landed"}}])";
  auto plan = rig.bot("fragile", fail);
  ASSERT_TRUE(darovo::launch_bot(*rig.state().darovo, "fragile"));
  runtime::EventSubscription events = runtime::subscribe(rig.state().events);

  // The view is read again on each call and returned as a copy, so every check sees the bot as the
  // latest flight left it.
  auto state_of = [&] { return darovo::bot_view(*rig.state().darovo, "fragile")->second; };
  // Two failures, a landing and two more failures: still launched.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rig.fly(plan).status, FlightStatus::Failed);
  EXPECT_EQ(rig.fly(rig.bot("fragile", land)).status, FlightStatus::Landed);
  plan = rig.bot("fragile", fail);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rig.fly(plan).status, FlightStatus::Failed);
  EXPECT_TRUE(state_of().launched);
  // Test flights never count.
  EXPECT_EQ(rig.fly(plan, FlightMode::Test).status, FlightStatus::Failed);
  EXPECT_TRUE(state_of().launched);
  EXPECT_EQ(count_starting(engine_log_lines(), "darovo: Zeph grounded "), 0u);

  EXPECT_EQ(rig.fly(plan).status, FlightStatus::Failed);
  EXPECT_FALSE(state_of().launched);
  ASSERT_TRUE(state_of().grounded_by_zeph);
  EXPECT_EQ(count_starting(engine_log_lines(), "darovo: Zeph grounded fragile: "), 1u);
  auto all = drain_events(events);
  auto grounded = event_kinds(all, "darovo.grounded");
  ASSERT_EQ(grounded.size(), 1u);
  json data = json::parse(grounded[0]);
  EXPECT_EQ(data["botId"], "fragile");
  EXPECT_EQ(data["botName"], "Bot fragile");
  EXPECT_TRUE(data["reason"].is_string());
  // One change per live report: six live flights.
  EXPECT_EQ(event_kinds(all, "darovo.bots.changed").size(), 6u);
}

// ---- bot events -----------------------------------------------------------------

TEST(DarovoRunner, BotEventChains) {
  Rig rig;
  const std::string land = R"({"line":{"type":"land","status":"landed"}})";
  auto emit = [](const std::string& event) {
    return R"({"line":{"type":"emit","event":")" + event + R"(","data":{"n":1}}})";
  };
  auto listens = [](const std::string& event, const std::string& from) {
    return R"("triggers":[{"type":"bot_event","event":")" + event + R"(","from":")" + from + R"("}])";
  };
  auto launch = [&](const std::string& id) { ASSERT_TRUE(darovo::launch_bot(*rig.state().darovo, id)); };

  // The source emits twice, but the event named .x has no effect: it starts no flight, and the
  // depth check further down expects a single stopped chain, the one for "done".
  auto source = rig.bot("src", "[" + emit("done") + "," + emit(".x") + "," + land + "]");
  auto listener = rig.bot("lis", "[" + land + "]", listens("done", "src"));
  // Only the listener is launched. The source needs no launch, because the test queues its flights
  // itself.
  launch("lis");
  runtime::EventSubscription events = runtime::subscribe(rig.state().events);
  records::Flight first = rig.fly(source);
  ASSERT_TRUE(
      wait_until([&] { return darovo::flights::list(*rig.state().darovo, std::string("lis"), 5).size() == 1; }));
  auto passed = darovo::flights::list(*rig.state().darovo, std::string("lis"), 5);
  records::Flight chained = rig.finished(passed[0].id);
  EXPECT_EQ(chained.trigger.type, "bot_event");
  // The chain lists the bots that flew before this one, and depth counts the steps since the first
  // flight, here 1. In these initializers a single pair of braces around strings makes a JSON
  // array, while pairs inside braces make an object.
  EXPECT_EQ(chained.trigger.data, (json{{"chain", {"src"}},
                                        {"data", {{"n", 1}}},
                                        {"depth", 1},
                                        {"event", "done"},
                                        {"flightId", first.id},
                                        {"from", "src"},
                                        {"fromName", "Bot src"}}));
  EXPECT_FALSE(chained.trigger.by);

  // A test flight passes nothing on.
  rig.fly(source, FlightMode::Test);
  EXPECT_EQ(darovo::flights::list(*rig.state().darovo, std::string("lis"), 5).size(), 1u);

  // A listener that flew its flights of today gets the limit event instead.
  rig.bot("lis", "[" + land + "]", listens("done", "src") + R"(,"limits":{"flightsPerDay":1})");
  launch("lis");
  drain_events(events);
  rig.fly(source);
  auto limits = event_kinds(drain_events(events), "darovo.limit");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(json::parse(limits[0]), (json{{"botId", "lis"}, {"limit", "flightsPerDay"}, {"value", 1}}));
  EXPECT_EQ(darovo::flights::list(*rig.state().darovo, std::string("lis"), 5).size(), 1u);

  // A sixth flight of a chain passes nothing on.
  records::FlightTrigger deep{
      .type = "bot_event", .data = {{"depth", 5}, {"chain", {"b1", "b2", "b3", "b4", 7, "b5"}}}, .by = std::nullopt};
  // The trigger is handed in ready-made, so five flights need not be flown first. The first flight
  // of a chain has no depth and its listener has depth 1, so depth 5 means the sixth flight. The 7
  // in the chain is not a bot id and is missing from the published chain, to which src is added.
  auto sixth = queue_flight(rig.state(), source, FlightMode::Live, deep);
  ASSERT_TRUE(sixth);
  rig.finished(sixth->id);
  auto stopped = event_kinds(drain_events(events), "darovo.chain.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(
      json::parse(stopped[0]),
      (json{
          {"botId", "src"}, {"chain", {"b1", "b2", "b3", "b4", "b5", "src"}}, {"event", "done"}, {"reason", "depth"}}));
  EXPECT_EQ(count_starting(engine_log_lines(), "darovo: chain stopped at src after 5 bots (event done)"), 1u);

  // A listener that already flew in the chain stops it as a loop. (A bot
  // cannot listen to its own events: the plan check refuses that.)
  records::FlightTrigger from_lis{.type = "bot_event", .data = {{"depth", 1}, {"chain", {"lis"}}}, .by = std::nullopt};
  // The listener's plan is written again without its limit of one flight a day, so that it is the
  // loop check, and not the limit, that holds the event back.
  rig.bot("lis", "[" + land + "]", listens("done", "src"));
  launch("lis");
  drain_events(events);
  auto looped = queue_flight(rig.state(), source, FlightMode::Live, from_lis);
  ASSERT_TRUE(looped);
  rig.finished(looped->id);
  stopped = event_kinds(drain_events(events), "darovo.chain.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // For a loop, botId names the listener that was refused, while for depth it names the bot whose
  // event went no further. In both cases the chain ends with the source, which has just flown.
  EXPECT_EQ(json::parse(stopped[0]),
            (json{{"botId", "lis"}, {"chain", {"lis", "src"}}, {"event", "done"}, {"reason", "loop"}}));
  EXPECT_EQ(count_starting(engine_log_lines(), "darovo: lis already flew in this chain, event done was not passed on"),
            1u);
}

// ---- finding the runner ---------------------------------------------------------

TEST(DarovoRunner, FindRunner) {
  TempDir dir;
  // Installed apps are looked up below XDG_DATA_HOME. Pointing it into the temporary folder keeps
  // a Darovo installed on the machine from changing the results.
  ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data").string());
  const auto program = dir.path() / "runner-program";
  const auto script = dir.path() / "runner.mjs";
  const auto capitals = dir.path() / "runner.JS";
  const auto folder = dir.path() / "folder.js";
  for (const auto& f : {program, script, capitals}) write_file(f, "x");
  // The name ends in .js but it is a folder, so it must not be run with node. The search has to
  // pass over it and go on to the installed runner.
  std::filesystem::create_directories(folder);
  const auto app = dir.path() / "app";
  write_file(dir.path() / "data" / "tessivar" / "installed" / "Tessivar Darovo.json",
             R"({"InstallLocation":")" + app.string() + R"(","DisplayVersion":"1.0"})");
  write_file(app / "tessivar-darovo", "app");

  // The installed runner is the darovo-runner file inside the InstallLocation of the app's record,
  // started directly and without arguments.
  const RunnerCommand installed{app / "darovo-runner", {}};
  const struct {
    const char* name;
    std::optional<std::filesystem::path> variable;
    bool runner_installed;
    std::optional<RunnerCommand> expected;
  } cases[] = {
      {"nothing anywhere", std::nullopt, false, std::nullopt},
      {"a program", program, false, RunnerCommand{program, {}}},
      {"a script", script, false, RunnerCommand{"node", {script.string()}}},
      {"JS in capitals", capitals, false, RunnerCommand{capitals, {}}},
      {"a folder", folder, true, installed},
      {"a missing file", dir.path() / "missing.js", true, installed},
      {"a folder, nothing installed", folder, false, std::nullopt},
      {"the installed runner", std::nullopt, true, installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one app folder, so the runner is removed first and written only where the row
    // wants it. Removing a file that is not there is not an error for std::filesystem::remove.
    std::filesystem::remove(app / "darovo-runner");
    if (c.runner_installed) write_file(app / "darovo-runner", "runner");
    ScopedEnv variable(kRunnerVariable.data(), c.variable ? c.variable->c_str() : nullptr);
    EXPECT_EQ(find_runner(), c.expected);
  }
}

// This flight uses a real script under Node instead of the fake runner, so node must be on the
// PATH. The script waits for the start line, lands, and returns NODE_NO_WARNINGS as its summary,
// which shows that the variable reached it.
TEST(DarovoRunner, NodeScriptFlies) {
  Rig rig;
  const auto script = rig.engine().home() / "runner.mjs";
  write_file(script,
             "import { createInterface } from 'node:readline';\n"
             "const input = createInterface({ input: process.stdin });\n"
             "input.once('line', () => { console.log(JSON.stringify({ type: 'land', status: 'landed', summary: "
             "process.env.NODE_NO_WARNINGS })); process.exit(0); });\n");
  ScopedEnv variable(kRunnerVariable.data(), script.string());
  auto plan = add_bot(rig.state(), "noded");
  records::Flight flight = rig.fly(plan);
  EXPECT_EQ(flight.status, FlightStatus::Landed);
  EXPECT_EQ(flight.summary, "1");
}

}  // namespace
}  // namespace tessivar::darovo_api::flying
