// The flight loop under a flood: one live flight whose fake runner writes
// `lines` step lines over 100 step ids, each with a 2 KiB output, then
// lands; every line is applied, the record saved and published. Beside it,
// in the same run and alternating with it, as many files::write of the
// flight's final record (its file bytes ready), and as many
// flights::write_flight_file of it (the record written out each time, as
// the loop does). Peak memory (VmHWM) is read after each flight, the first
// one a tenth of the size.
//
//   build/dev/bench/runner/runner_bench [lines] [rounds]   (default 20000, 2)
#include "api/app_state.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "darovo_api/queue.hpp"
#include "files/state_file.hpp"
#include "json/instances.hpp"
#include "main/build_state.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_credential_store.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

namespace darovo = tessivar::darovo;
namespace darovo_api = tessivar::darovo_api;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The data folder in memory (/dev/shm when there is one), so the shared
// disk's flushes stay out of both figures; removed at the end.
std::filesystem::path bench_home() {
  std::error_code ec;
  std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
  return base / ("runner-bench-" + std::to_string(::getpid()));
}

struct Flown {
  tessivar::records::Flight flight;
  double seconds = 0;
};

Flown fly(const std::shared_ptr<tessivar::api::AppState>& state, tessivar::runtime::Runtime& rt, long lines) {
  const std::string script = R"([{"flood":{"lines":)" + std::to_string(lines) +
                             R"(,"ids":100,"bytes":2048}},{"line":{"type":"land","status":"landed"}}])";
  auto plan = tessivar::json::read<tessivar::records::FlightPlan>(
      R"({"id":"flood","name":"Flood","limits":{"timeoutSec":3600},"steps":[{"id":"s1","type":"notify","fake":)" +
      script + "}]}");
  auto saved = darovo::save_plan(*state->darovo, *plan);
  if (!saved) {
    std::fprintf(stderr, "plan: %s\n", saved.error().c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  auto queued = darovo_api::queue_flight(*state, *saved, tessivar::records::FlightMode::Live,
                                         {.type = "manual", .data = nullptr, .by = "hub"});
  darovo_api::start_queued_flights(state, rt.io().get_executor());
  for (;;) {
    bool in_air = state->flights->with_controls([](darovo_api::ControlMap& c) { return !c.empty(); });
    if (!in_air) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Flown out{.flight = *darovo::flights::load(*state->darovo, queued->id), .seconds = seconds_since(start)};
  if (out.flight.status != tessivar::records::FlightStatus::Landed || out.flight.steps.size() != 100) {
    std::fprintf(stderr, "the flight did not land with 100 steps\n");
    std::exit(1);
  }
  return out;
}

double bare_writes(const std::filesystem::path& file, const std::string& bytes, long count) {
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) (void)tessivar::files::write(file, bytes);
  return seconds_since(start);
}

double record_writes(const std::filesystem::path& file, const tessivar::records::Flight& flight, long count) {
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) (void)darovo::flights::write_flight_file(file, flight);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::filesystem::path home = bench_home();
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::setenv("TESSIVAR_TEST_OFFLINE", "1", 1);
  ::setenv("TESSIVAR_DAROVO_RUNNER", TESSIVAR_FAKE_RUNNER_PROGRAM, 1);

  {
    tessivar::runtime::Runtime rt(4, 2);
    auto state = tessivar::main::build_state(tessivar::main::StateSettings{
        .port = 9,
        .started_at = 1'700'000'000'000,
        .auth = {"127.0.0.1:9", "bench", "https://api.test", "http://127.0.0.1:9", "http://127.0.0.1:9"},
        .credentials = std::make_shared<tessivar::testing::FakeCredentialStore>(),
        .events = tessivar::runtime::EventBus(),
        .executor = rt.io().get_executor(),
        .blocking = &rt.pool(),
    });
    rt.start();

    Flown warm = fly(state, rt, lines / 10);
    std::printf("warm-up flight of %ld lines: %.2f s, peak %ld KiB\n", lines / 10, warm.seconds, peak_kib());
    const std::filesystem::path file = home / "bare" / "flight.json";
    std::filesystem::create_directories(file.parent_path());
    for (int round = 1; round <= rounds; ++round) {
      Flown flown = fly(state, rt, lines);
      const long peak = peak_kib();
      const std::string bytes = tessivar::json::write_pretty(flown.flight);
      const double bare = bare_writes(file, bytes, lines);
      const double written = record_writes(file, flown.flight, lines);
      const double loop = static_cast<double>(*flown.flight.ended_at - *flown.flight.started_at) / 1000.0;
      std::printf(
          "round %d: loop %.2f s (%.0f lines/s, %.2f s queue to end), peak %ld KiB; final record %zu bytes;\n"
          "  %ld files::write %.2f s (%.0f/s), loop/bare %.2f; %ld write_flight_file %.2f s, loop/those %.2f\n",
          round, loop, static_cast<double>(lines) / loop, flown.seconds, peak, bytes.size(), lines, bare,
          static_cast<double>(lines) / bare, loop / bare, lines, written, loop / written);
    }
    rt.stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::fflush(nullptr);
  _exit(0);
}
