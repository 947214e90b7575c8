// The automation's flight rig for engine tests: an in-process engine whose
// flights the fake runner flies, with the starter run at every wake-up as
// the scheduler runs it, and the readers of what the runners recorded.
#pragma once

#include "api/app_state.hpp"
#include "darovo/flights.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "darovo_api/queue.hpp"
#include "darovo_bots.hpp"
#include "doubles/fake_runner.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::darovo_api::testing_rig {

using namespace std::chrono_literals;
using namespace tessivar::testing;
using records::FlightMode;
using records::FlightStatus;

inline void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

template <class Pred>
inline bool wait_until(Pred done, std::chrono::milliseconds limit = 20s) {
  return eventually(std::move(done), limit);
}

inline std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Runs the starter at every wake-up, as the scheduler does between its ticks.
inline boost::asio::awaitable<void> starter_loop(std::shared_ptr<api::AppState> state) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    start_queued_flights(state, ex);
    if (!co_await state->flights->starter.wait()) co_return;
  }
}

inline FlightTiming quick_timing() { return FlightTiming{.answer = 3s, .ground_grace = 1s, .idle = 24h}; }
// For tests of a runner that obeys the ground line: no grace runs out before
// a slow machine lets it read the line, so only its own exit ends the flight.
inline FlightTiming obeying_timing() { return FlightTiming{.answer = 3s, .ground_grace = 1h, .idle = 24h}; }

// An engine whose flights the fake runner flies, with the starter running.
class Rig {
 public:
  explicit Rig(FlightTiming timing = quick_timing(), bool start = true)
      : Rig(TestEngineOptions{.flight_timing = timing}, start) {}
  // An engine of these options (a sign-in service, say); their flight
  // timing holds.
  Rig(TestEngineOptions options, bool start)
      : runner_env_(kRunnerVariable.data(), doubles::fake_runner_program().string()),
        engine_(std::move(options)),
        record_env_("FAKE_RUNNER_RECORD", (engine_.home() / "runner-record.jsonl").string()) {
    if (start) start_starter();
  }
  ~Rig() {
    // No flight may outlive the engine: each holds the shared state.
    for (const std::string& bot : bots_in_air()) stop_bot_flights(state(), bot);
    wait_until([&] { return in_air() == 0; }, 30s);
    starter_.abort();
    wait_until([&] { return starter_.finished(); }, 5s);
  }

  void start_starter() {
    if (!starter_.finished()) return;
    starter_ = runtime::spawn_abortable(engine_.executor(), starter_loop(engine_.state_handle()), "test starter");
  }

  api::AppState& state() { return engine_.state(); }
  TestEngine& engine() { return engine_; }

  // A bot whose first step carries the runner's script.
  records::FlightPlan bot(const std::string& id, const std::string& script, const std::string& members = "") {
    std::string steps = R"("steps":[{"id":"s1","type":"notify","text":"hi","fake":)" + script + "}]";
    return add_bot(state(), id, members.empty() ? steps : steps + "," + members);
  }

  std::string queue(const records::FlightPlan& plan, FlightMode mode = FlightMode::Live) {
    auto flight = queue_flight(state(), plan, mode, {.type = "manual", .data = nullptr, .by = "hub"});
    EXPECT_TRUE(flight) << flight.error();
    return flight ? flight->id : std::string();
  }

  records::Flight load(const std::string& id) {
    auto flight = darovo::flights::load(*state().darovo, id);
    return flight.value_or(records::Flight{});
  }

  // The record once its flight task has ended.
  records::Flight finished(const std::string& id, std::chrono::milliseconds limit = 30s) {
    bool done = wait_until([&] { return !records::is_open(load(id).status) && !in_air(id); }, limit);
    EXPECT_TRUE(done) << "flight " << id << " still " << records::flight_status_value(load(id).status).dump();
    return load(id);
  }

  // Flown and reported: every flight task has ended (each holds a job).
  records::Flight fly(const records::FlightPlan& plan, FlightMode mode = FlightMode::Live) {
    records::Flight flight = finished(queue(plan, mode));
    EXPECT_TRUE(wait_until([&] { return state().lifecycle->jobs() == 0; }));
    return flight;
  }

  void wait_status(const std::string& id, FlightStatus status) {
    EXPECT_TRUE(wait_until([&] { return load(id).status == status; }))
        << "flight " << id << " is " << tessivar::records::flight_status_value(load(id).status).dump();
  }

  std::size_t in_air() {
    return state().flights->with_controls([](ControlMap& c) { return c.size(); });
  }
  bool in_air(const std::string& id) {
    return state().flights->with_controls([&](ControlMap& c) { return c.contains(id); });
  }
  std::vector<std::string> bots_in_air() {
    return state().flights->with_controls([](ControlMap& c) {
      std::vector<std::string> bots;
      for (auto& [id, control] : c) bots.push_back(control->bot_id);
      return bots;
    });
  }
  void answer(const std::string& id, const std::string& line) {
    state().flights->with_controls([&](ControlMap& c) {
      auto it = c.find(id);
      ASSERT_NE(it, c.end());
      it->second->answers.send(line);
    });
  }

  // What the runners recorded, one entry a line.
  std::vector<nlohmann::json> records() {
    std::ifstream in(engine_.home() / "runner-record.jsonl");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> recorded(const std::string& key) {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& entry : records()) {
      if (entry.contains(key)) out.push_back(entry[key]);
    }
    return out;
  }

 private:
  ScopedEnv runner_env_;
  TestEngine engine_;
  ScopedEnv record_env_;
  runtime::TaskHandle starter_;
};

inline std::vector<std::string> event_kinds(const std::vector<std::string>& events, const std::string& kind) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.starts_with(kind + " ")) out.push_back(e.substr(kind.size() + 1));
  }
  return out;
}

}  // namespace tessivar::darovo_api::testing_rig
