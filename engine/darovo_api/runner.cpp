// Flying one flight: the plan, its secrets and the Telegram object, the
// runner found and started, the start line, the loop over the runner's
// lines, the user's answers, the ground signal and the deadlines, and the
// end that leaves no runner process behind.
#include "darovo_api/runner.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/os_error.hpp"
#include "base/programs.hpp"
#include "base/utf8.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/plan.hpp"
#include "darovo/store.hpp"
#include "darovo/telegram.hpp"
#include "darovo/vault.hpp"
#include "darovo_api/darovo_api.hpp"
#include "darovo_api/queue.hpp"
#include "files/log.hpp"
#include "library/installed_app.hpp"
#include "platform/child_exit.hpp"
#include "platform/helper_groups.hpp"
#include "platform/process.hpp"
#include "platform/run_mark.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

namespace tessivar::darovo_api {

namespace asio = boost::asio;
using records::FlightStatus;
using SteadyClock = std::chrono::steady_clock;

namespace {

// It carries its own line feed, so the ground case queues it as it stands, while an answer line
// gets its line feed in fly_loop.
constexpr std::string_view kGroundLine = "{\"type\":\"ground\"}\n";
constexpr std::string_view kTelegramToken = "TELEGRAM_BOT_TOKEN";

// A failed status call counts as no file. Links are followed, and whatever exists and is no
// directory passes, so this does not tell whether the path can be run.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// The match is case-sensitive and sees only the last extension: "runner.min.js" passes,
// "runner.JS" does not.
bool is_script(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

// fly_loop's timer case only breaks after this call, so it counts on the flight's status having
// left Flying and NeedsYou.
void fail_now(records::Flight& flight, std::string_view code, std::string message) {
  fail_flight_owned(flight, code, std::move(message), clock::unix_ms());
}

// Steps before the runner: the plan, its secrets, the Telegram object and
// the runner. Blocks on the credential store and the file system.
struct Prepared {
  // Failed is saved by fly_flight, BotMissing is returned without a save. The runner below is set
  // only with Ready, and fly_flight reads it unchecked after ruling out the other two.
  enum class Outcome { Ready, BotMissing, Failed } outcome = Outcome::Ready;
  std::optional<RunnerCommand> runner;
};

// Runs on a pool thread while fly_flight is suspended on it, so it fills `run` without a lock. The
// first step that fails decides the code: with a secret and the runner both missing, the flight
// reports secret_missing.
Prepared prepare(FlightRun& run) {
  darovo::DarovoStore& store = *run.state.darovo;
  records::Flight& flight = run.flight;
  // The flight's own plan version comes first; the bot's plan stands in when that version cannot
  // be read. Only when both give nothing is the bot taken as deleted.
  auto plan = darovo::read_plan_version(store, flight.bot_id, flight.version);
  if (!plan) plan = darovo::plan_of(store, flight.bot_id);
  if (!plan) {
    fail_now(flight, "bot_missing", "The bot was deleted.");
    return {Prepared::Outcome::BotMissing, std::nullopt};
  }
  run.plan = std::move(*plan);

  auto secrets = darovo::vault::resolve_plan_secrets(store.vault, run.plan);
  if (!secrets) {
    std::string names;
    // The error holds the missing names, joined for one message: A and B give "Add A, B in
    // Connections."
    for (const std::string& name : secrets.error()) names += (names.empty() ? "" : ", ") + name;
    fail_now(flight, "secret_missing", "Add " + names + " in Connections.");
    return {Prepared::Outcome::Failed, std::nullopt};
  }
  run.secret_map = std::move(*secrets);
  for (const auto& [name, value] : run.secret_map) run.secrets.push_back(value);

  // Telegram is optional here: without a connection or a token, run.telegram stays null and the
  // flight goes on.
  if (darovo::plan::uses_telegram(run.plan) && store.telegram.is_connected()) {
    if (auto token = store.vault.get(kTelegramToken)) {
      nlohmann::json chats = nlohmann::json::object();
      for (const std::string& alias : run.plan.permissions.telegram) {
        // An alias without a known chat is left out of the object and does not fail the flight.
        if (auto chat = store.telegram.find_chat(alias)) chats[alias] = chat->id;
      }
      auto link = store.telegram.snapshot();
      run.telegram = {{"api", darovo::telegram::api_base()},
                      {"token", *token},
                      {"chats", std::move(chats)},
                      {"username", link ? link->username : std::string()}};
      run.secrets.push_back(*token);
    }
  }

  auto runner = find_runner();
  if (!runner) {
    fail_now(flight, "runner_missing", "The Darovo runner is not installed. Install Tessivar Darovo from the Hub.");
    return {Prepared::Outcome::Failed, std::nullopt};
  }
  return {Prepared::Outcome::Ready, std::move(runner)};
}

process::SpawnOptions runner_options(const RunnerCommand& command, std::uint16_t port) {
  process::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.env = {
      {"TESSIVAR_ENGINE_PORT", std::to_string(port)}, {"NODE_NO_WARNINGS", "1"}, process::run_mark::helper_env()};
  options.in = process::Stdio::pipe();
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  // With a group of its own, the runner and what it starts can be ended through the runner's pid,
  // as RunnerProcess::end does, without touching the engine's group.
  options.grouping = process::Grouping::OwnGroup;
  options.die_with_parent = true;
  return options;
}

// The deadlines of the flight loop.
struct Clocks {
  // Moves later by the length of each wait for an answer, so it is not simply the start plus the
  // limit.
  SteadyClock::time_point deadline;
  // Set and cleared together with answer_deadline; the pair is present exactly while the flight
  // waits for the user.
  std::optional<SteadyClock::time_point> waiting_since;
  std::optional<SteadyClock::time_point> answer_deadline;
  std::optional<SteadyClock::time_point> grace_deadline;

  // The flight's deadline is left out during a wait, because the timer case ignores it then: a
  // deadline passed while waiting would wake the loop again and again with nothing to do.
  SteadyClock::time_point next(std::chrono::milliseconds idle) const {
    std::optional<SteadyClock::time_point> earliest;
    auto take = [&](std::optional<SteadyClock::time_point> t) {
      if (t && (!earliest || *t < *earliest)) earliest = t;
    };
    if (!waiting_since) take(deadline);
    take(answer_deadline);
    take(grace_deadline);
    return earliest.value_or(SteadyClock::now() + idle);
  }

  void start_waiting(std::chrono::milliseconds answer) {
    waiting_since = SteadyClock::now();
    answer_deadline = *waiting_since + answer;
  }
  // The time spent waiting does not count toward the flight's limit.
  void stop_waiting() {
    // Both an answer and a runner line can end a wait; when none is open, the call changes nothing
    // and the deadline is not moved twice.
    if (!waiting_since) return;
    // With a deadline at second 60, a question at second 20 and its answer at second 50, the
    // deadline moves to second 90.
    deadline += SteadyClock::now() - *waiting_since;
    waiting_since.reset();
    answer_deadline.reset();
  }
};

// What woke the flight loop.
struct Wake {
  // The text is filled for Line and Answer only.
  enum class Kind { Line, OutputEnded, Answer, Ground, Timer } kind;
  std::string text;
};

// What is there already, each kind looked at in turn, so a flood of lines
// goes without a four-way wait per line and still starves nothing.
std::optional<Wake> ready_wake(OutputLines& out, FlightControl& control, bool grounded, SteadyClock::time_point at) {
  // The latch stays raised, so without the grounded check each pass would report Ground again,
  // queue another ground line and push the grace deadline further away.
  if (!grounded && control.ground.raised()) return Wake{Wake::Kind::Ground, {}};
  if (auto answer = control.answers.try_receive()) return Wake{Wake::Kind::Answer, std::move(*answer)};
  if (SteadyClock::now() >= at) return Wake{Wake::Kind::Timer, {}};
  // Lines come last, so a runner that always has one ready cannot hide a ground signal, an answer
  // or a passed deadline. The outer optional says whether there is anything to report, the inner
  // one is empty at the end of the output.
  if (auto line = out.try_take()) {
    return *line ? Wake{Wake::Kind::Line, std::move(**line)} : Wake{Wake::Kind::OutputEnded, {}};
  }
  return std::nullopt;
}

asio::awaitable<Wake> next_wake(OutputLines& out, FlightControl& control, bool grounded, SteadyClock::time_point at) {
  using namespace asio::experimental::awaitable_operators;
  // The look without waiting comes first; the timer and the combined wait are set up only when
  // nothing is ready. The first wait to finish then decides the wake-up and the others are
  // cancelled.
  if (auto ready = ready_wake(out, control, grounded, at)) co_return std::move(*ready);
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto from_line = [](std::optional<std::string> line) {
    return line ? Wake{Wake::Kind::Line, std::move(*line)} : Wake{Wake::Kind::OutputEnded, {}};
  };
  auto from_answer = [](std::optional<std::string> answer) {
    // A receiver that stops is never closed while its flight flies.
    return answer ? Wake{Wake::Kind::Answer, std::move(*answer)} : Wake{Wake::Kind::Timer, {}};
  };
  // Once grounded, the latch is left out of the wait: already raised, it would end every wait at
  // once.
  if (grounded) {
    auto woke = co_await (out.take() || control.answers.receive() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 0) co_return from_line(std::move(std::get<0>(woke)));
    if (woke.index() == 1) co_return from_answer(std::move(std::get<1>(woke)));
    co_return Wake{Wake::Kind::Timer, {}};
  }
  // The index of the result follows the order of the operands, so the tests below must change
  // along with this expression.
  auto woke = co_await (out.take() || control.answers.receive() || control.ground.wait() ||
                        timer.async_wait(asio::use_awaitable));
  if (woke.index() == 0) co_return from_line(std::move(std::get<0>(woke)));
  if (woke.index() == 1) co_return from_answer(std::move(std::get<1>(woke)));
  if (woke.index() == 2) co_return Wake{Wake::Kind::Ground, {}};
  co_return Wake{Wake::Kind::Timer, {}};
}

// Nothing once the engine stops: the stop records why the flight ended.
asio::awaitable<void> save_and_publish_off_loop(FlightRun& run) {
  if (run.state.flights->stopping()) co_return;
  // The lambda may capture `run` by reference because the flight's coroutine stays suspended until
  // the pool job is done, so nothing changes the record during the save.
  co_await runtime::on_pool(*run.state.blocking, [&] { save_and_publish(run.state, run.flight, run.file_bytes); });
}

// The loop over the runner's lines, answers, the ground signal and the
// timer, until the flight is over.
asio::awaitable<void> fly_loop(FlightRun& run, FlightControl& control, OutputLines& out, RunnerInput& in,
                               Clocks& clocks) {
  const FlightTiming& timing = run.state.flights->timing;
  records::Flight& flight = run.flight;
  // Decides how the end of the output is read: expected after a ground line, a failure before one.
  bool grounded = false;
  // The status is what ends the loop: apply_line and the cases below change it, and the next test
  // sees it.
  while (flight.status == FlightStatus::Flying || flight.status == FlightStatus::NeedsYou) {
    // The next deadline is worked out on every turn, since the last case may have started or ended
    // a wait or set the grace deadline.
    Wake woke = co_await next_wake(out, control, grounded, clocks.next(timing.idle));
    switch (woke.kind) {
      case Wake::Kind::Line: {
        // Taken before apply_line, which may change the status. Only a change starts or stops the
        // wait, so a further line during an open wait does not renew the time to answer.
        const bool was_waiting = flight.status == FlightStatus::NeedsYou;
        LineEffect effect = apply_line(run, woke.text);
        // No save here: fly_flight saves the record once the runner has been ended.
        if (effect == LineEffect::TokenLimit) co_return;
        if (effect == LineEffect::None) break;
        const bool waits = flight.status == FlightStatus::NeedsYou;
        if (waits && !was_waiting) clocks.start_waiting(timing.answer);
        if (was_waiting && !waits) clocks.stop_waiting();
        co_await save_and_publish_off_loop(run);
        break;
      }
      case Wake::Kind::OutputEnded:
        // Reached only while the flight is still flying or waiting, so a final status set by an
        // earlier line is never overwritten here.
        if (grounded) {
          flight.status = FlightStatus::Grounded;
          flight.ended_at = clock::unix_ms();
        } else {
          fail_now(flight, "runner_exit", "The runner stopped before the flight landed.");
        }
        co_return;
      case Wake::Kind::Answer:
        // An answer that comes when no question is open leaves the record alone but still goes to
        // the runner. For an open one, the record drops the question before the answer is queued.
        if (flight.status == FlightStatus::NeedsYou) {
          clocks.stop_waiting();
          flight.status = FlightStatus::Flying;
          flight.question = nullptr;
          co_await save_and_publish_off_loop(run);
        }
        in.queue(std::move(woke.text) + "\n");
        break;
      case Wake::Kind::Ground:
        // The loop goes on after this, so the runner's last lines are still applied until its
        // output ends or the grace time runs out.
        grounded = true;
        in.queue(std::string(kGroundLine));
        clocks.grace_deadline = SteadyClock::now() + timing.ground_grace;
        break;
      case Wake::Kind::Timer: {
        const auto now = SteadyClock::now();
        // Grace is tested first, so a grounded flight whose other deadlines have passed too ends
        // as Grounded and not as a failure. When none is due, the loop simply waits again.
        if (clocks.grace_deadline && now >= *clocks.grace_deadline) {
          flight.status = FlightStatus::Grounded;
          flight.ended_at = clock::unix_ms();
        } else if (clocks.answer_deadline && now >= *clocks.answer_deadline) {
          fail_now(flight, "no_answer", "Nobody answered the approval in time, so the flight stopped safely.");
        } else if (!clocks.waiting_since && now >= clocks.deadline) {
          // The message names the plan's limit without the waits: with a limit of 60 seconds and a
          // 30 second wait, it still says 60 though 90 have passed.
          fail_now(flight, "timeout",
                   "The flight took longer than " + std::to_string(run.plan.limits.timeout_sec) + " seconds.");
        }
        break;
      }
    }
  }
}

}  // namespace

std::optional<RunnerCommand> find_runner() {
  // The variable wins when it names a file. Unset, empty or naming no file, it is passed over
  // without an error and the installed app is tried.
  if (const char* given = std::getenv(std::string(kRunnerVariable).c_str()); given && *given) {
    std::filesystem::path path(given);
    if (is_file(path)) {
      // Absolute, so a bare name runs the file it names, not one on PATH.
      std::error_code ec;
      std::filesystem::path full = std::filesystem::absolute(path, ec);
      if (ec) full = path;
      // A script cannot be started by itself, so it becomes the one argument of node; anything
      // else is run directly.
      if (is_script(full)) return RunnerCommand{"node", {full.string()}};
      return RunnerCommand{std::move(full), {}};
    }
  }
  if (auto app = library::installed_app(programs::family_app("darovo")->entry, programs::kDarovo)) {
    std::filesystem::path runner = app->folder / programs::kDarovoRunner;
    if (is_file(runner)) return RunnerCommand{std::move(runner), {}};
  }
  return std::nullopt;
}

RunnerProcess::~RunnerProcess() {
  if (reaped_ || child_.pid() == 0) return;
  // The child moves into the job because this object is gone by the time the job runs. The group's
  // record is removed only after the kill.
  asio::post(pool_, [child = std::move(child_)]() mutable {
    child.kill();
    process::helper_groups::remove(child.pid());
  });
}

asio::awaitable<void> RunnerProcess::end(std::function<void()> on_end) {
  if (!child_.has_ended()) co_await runtime::on_pool(pool_, [this] { child_.kill(); });
  const std::uint32_t pid = child_.pid();
  // The callback runs before the reap, while the pid still belongs to this runner, so the group
  // kill cannot hit a process that was given the same number later.
  co_await process::ended(child_, [&] {
    // What it left running in its group ends with it.
    process::kill_group(pid);
    process::helper_groups::remove(pid);
    if (on_end) on_end();
  });
  // Set last: if this coroutine is dropped while it waits, the destructor still ends the runner.
  reaped_ = true;
}

// One line at a time: the reader's push waits until the loop took the last.
OutputLines::OutputLines() {
  auto [in, out] = runtime::make_queue<std::string>(1);
  in_ = std::move(in);
  out_ = std::move(out);
}

asio::awaitable<bool> OutputLines::put(std::string line) { return in_.push(std::move(line)); }

void OutputLines::end() { in_.reset(); }

asio::awaitable<std::optional<std::string>> OutputLines::take() { return out_.next(); }

std::optional<std::optional<std::string>> OutputLines::try_take() {
  // A waiting line is asked for before the end is tested, so the last line is not lost when the
  // reader has already finished.
  if (auto line = out_.try_next()) return line;
  if (out_.ended()) return std::optional<std::string>();
  return std::nullopt;
}

// The arguments are taken by value because this runs as a task of its own, and a coroutine keeps
// its parameters in its frame.
asio::awaitable<void> read_output(std::shared_ptr<OutputLines> lines, platform::Fd out, std::string flight_id) {
  process::PipeLineReader reader(co_await asio::this_coro::executor, std::move(out), process::kStdoutLineCap);
  bool told = false;
  for (;;) {
    auto line = co_await reader.next();
    if (!line) break;
    if (line->dropped > 0) {
      if (!told) main::log("darovo: flight " + flight_id + " dropped a runner line longer than 16 MiB");
      told = true;
      continue;
    }
    // Lets a runner end its lines with a carriage return and a line feed: the reader splits at the
    // line feed, and this removes the rest.
    if (line->bytes.ends_with('\r')) line->bytes.pop_back();
    // Leaving the loop here still reaches end() below, so the flight sees the output as ended and
    // fails with runner_exit unless it was grounded.
    if (!utf8::is_valid(line->bytes)) break;
    if (!co_await lines->put(std::move(line->bytes))) co_return;
  }
  lines->end();
}

RunnerInput::RunnerInput(const asio::any_io_executor& ex, platform::Fd in) : writer_(ex, std::move(in)) {
  auto [sender, receiver] = runtime::make_queue<std::string>();
  lines_ = std::move(sender);
  pending_ = std::move(receiver);
}

void RunnerInput::queue(std::string line) { lines_.send(std::move(line)); }

// Writes one line at a time, in queue order. It must not start before the start line is written,
// or two writes would share the pipe.
asio::awaitable<void> RunnerInput::pump() {
  while (auto line = co_await pending_.next()) (void)co_await writer_.write(*line);
}

// The pump may be waiting for a line or stuck in a write to a full pipe: closing the queue ends
// the first wait, the cancel ends the second.
void RunnerInput::close() {
  pending_.close();
  writer_.cancel();
}

asio::awaitable<records::Flight> fly_flight(api::AppState& state, records::Flight flight, FlightControl& control) {
  FlightRun run{.state = state,
                .flight = std::move(flight),
                .plan = {},
                .secret_map = {},
                .secrets = {},
                .telegram = nullptr,
                .file_bytes = {}};
  records::Flight& record = run.flight;
  const Prepared prepared = co_await runtime::on_pool(*state.blocking, [&] { return prepare(run); });
  if (prepared.outcome == Prepared::Outcome::BotMissing) co_return std::move(record);
  if (prepared.outcome == Prepared::Outcome::Failed) {
    co_await save_and_publish_off_loop(run);
    co_return std::move(record);
  }

  // Spawned from a pool thread: the runner dies with the engine, and the
  // kernel ties that to the spawning thread, which lives as long.
  const process::SpawnOptions options = runner_options(*prepared.runner, state.port);
  // Its group recorded: what it starts would outlive an engine killed
  // outright, and the next start ends it.
  auto spawned = co_await runtime::on_pool(*state.blocking, [&] {
    auto child = process::spawn(options);
    // Recorded in the same pool job as the spawn, so no return to the executor lies between a
    // started runner and its record.
    if (child) process::helper_groups::add(child->pid());
    return child;
  });
  if (!spawned) {
    fail_now(record, "runner_failed", "Could not start the Darovo runner: " + os_error::text(spawned.error().os_error));
    co_await save_and_publish_off_loop(run);
    co_return std::move(record);
  }
  // From here on the runner has an owner: however this coroutine is left, its process is ended.
  RunnerProcess runner(std::move(*spawned), *state.blocking);
  process::Child& child = runner.child();
  const std::string flight_id = record.id;
  state.flights->with_runners([&](RunnerMap& runners) { runners[flight_id] = child.pid(); });
  // Handed to end(), which calls it before the reap, so the map does not keep a pid the system may
  // give to another process.
  auto forget_runner = [&state, flight_id] {
    state.flights->with_runners([&](RunnerMap& runners) { runners.erase(flight_id); });
  };
  // Checked after the runner is registered, so this way out also goes through end() and takes the
  // entry back.
  if (!child.stdin_pipe || !child.stdout_pipe || !child.stderr_pipe) {
    fail_now(record, "runner_failed", "Could not talk to the Darovo runner.");
    co_await save_and_publish_off_loop(run);
    co_await runner.end(forget_runner);
    co_return std::move(record);
  }

  auto ex = co_await asio::this_coro::executor;
  // Standard error gets a reader of its own, as a process blocks once it fills a pipe that nobody
  // empties.
  runtime::spawn(ex, log_runner_stderr(std::move(child.stderr_pipe), flight_id, run.secrets),
                 "darovo runner stderr " + flight_id);
  auto lines = std::make_shared<OutputLines>();
  runtime::TaskHandle reading = runtime::spawn_abortable(
      ex, read_output(lines, std::move(child.stdout_pipe), flight_id), "darovo runner output " + flight_id);
  auto input = std::make_shared<RunnerInput>(ex, std::move(child.stdin_pipe));

  // Must be set before fly_loop, whose condition would otherwise fail on the first test.
  record.status = FlightStatus::Flying;
  record.started_at = clock::unix_ms();
  co_await save_and_publish_off_loop(run);

  // The deadline runs from before the start line: a runner that never reads
  // its input must not hold the flight and its place in the air for good.
  Clocks clocks{.deadline = SteadyClock::now() + std::chrono::seconds(run.plan.limits.timeout_sec)};
  const std::string start = start_line(run);
  // An empty outer result means the deadline passed during the write; a false inner one means the
  // write itself failed.
  auto written = co_await runtime::before(clocks.deadline, input->write(start));
  if (!written) {
    fail_now(record, "timeout",
             "The flight took longer than " + std::to_string(run.plan.limits.timeout_sec) + " seconds.");
  } else if (!*written) {
    fail_now(record, "runner_failed", "The Darovo runner closed before the flight started.");
  } else {
    // The input is passed as a parameter, not captured: captures die with the temporary lambda,
    // while the coroutine's frame keeps parameters alive as long as the pump runs.
    runtime::spawn(
        ex, [](std::shared_ptr<RunnerInput> in) -> asio::awaitable<void> { co_await in->pump(); }(input),
        "darovo runner input " + flight_id);
    co_await fly_loop(run, control, *lines, *input, clocks);
  }

  // Every outcome after the start line comes through here. The runner is ended before the saved
  // record tells that the flight is over.
  co_await runner.end(forget_runner);
  // The reader may still be waiting for room for a line that the loop will no longer take.
  reading.abort();
  input->close();
  // An end time set when the flight failed or was grounded is kept; only a missing one is filled
  // in.
  if (!record.ended_at) record.ended_at = clock::unix_ms();
  // A flight can end while its question is open, as with no_answer, and the final record must not
  // still ask it.
  record.question = nullptr;
  if (state.flights->stopping()) co_return std::move(record);
  co_await runtime::on_pool(*state.blocking, [&] {
    // A failed save is only logged; the caller still gets the finished record.
    auto saved = save_unless_gone(state, record, run.file_bytes);
    if (!saved) main::log("darovo: could not save flight " + record.id + ": " + saved.error());
  });
  co_return std::move(record);
}

}  // namespace tessivar::darovo_api
