// What the road benchmarks share: the engine's HTTP service started inside
// the benchmark's own process (no tasks, one registered app) over a home
// with the fake runtime, the timing of one request on a kept connection,
// and the percentile of a series.
#pragma once

#include "account/config.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "clients/clients.hpp"
#include "main/build_state.hpp"
#include "main/modules.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_credential_store.hpp"
#include "support/http_client.hpp"

#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::bench {

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One request on an open connection; its time in ms, or a negative value
// when the answer was no 200 (said on standard error, after `label`).
inline double timed(testing::Connection& c, const std::string& request, const char* label = "answer") {
  auto start = std::chrono::steady_clock::now();
  c.send(request);
  auto reply = c.read_reply();
  auto end = std::chrono::steady_clock::now();
  if (reply && reply->status != 200) std::fprintf(stderr, "%s %d: %s\n", label, reply->status, reply->body.c_str());
  return reply && reply->status == 200 ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

// Prints a form's two series: each median and p99, their ratio and what the
// first path adds at the median.
inline void print_pair(const char* form, const std::vector<double>& through, const std::vector<double>& straight,
                       const char* through_name = "engine", const char* straight_name = "direct") {
  double m_through = percentile(through, 0.5), m_straight = percentile(straight, 0.5);
  std::printf("%-9s %-8s %9.3f  %6.3f\n", form, through_name, m_through, percentile(through, 0.99));
  std::printf("%-9s %-8s %9.3f  %6.3f\n", form, straight_name, m_straight, percentile(straight, 0.99));
  std::printf("%-9s ratio %.2f, added at the median %.3f ms\n", form, m_through / m_straight, m_through - m_straight);
}

// A temp HOME (the test hooks offline) with the fake runtime installed where
// the engine looks, in fast mode with `model` and four content pieces; the
// engine starts it on the first request. Empty when the folder cannot be made.
inline std::filesystem::path fast_runtime_home(const char* name, const char* program, const char* model) {
  namespace fs = std::filesystem;
  std::string home_template = std::string("/tmp/") + name + "-XXXXXX";
  if (::mkdtemp(home_template.data()) == nullptr) return {};
  fs::path home = home_template;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::setenv("TESSIVAR_TEST_OFFLINE", "1", 1);
  fs::path scenario = home / "scenario.json";
  std::ofstream(scenario) << nlohmann::json{
      {"fast", true},
      {"models", nlohmann::json::array({{{"name", model}, {"size", 1000}}})},
      {"openai",
       {{"pieces", {"Hello", " there", ",", " friend"}},
        {"split", false}}}}.dump();
  fs::path folder = paths::runtime_dir() / ("ollama-" + std::string(ollama::kVersion));
  fs::create_directories(folder);
  fs::copy_file(program, folder / "ollama", fs::copy_options::overwrite_existing);
  ::setenv("TESSIVAR_FAKE_RUNTIME_SCENARIO", scenario.c_str(), 1);
  return home;
}

// The runtime is declared first, so it outlives everything that runs on it.
struct RoadEngine {
  runtime::Runtime rt;
  std::unique_ptr<api::Server> server;
  std::shared_ptr<api::AppState> state;
  std::shared_ptr<api::Router> router;
  std::uint16_t port = 0;
  std::string secret;  // of the registered app "quodex"

  RoadEngine(unsigned workers, unsigned blocking) : rt(workers, blocking) {}

  // Stops serving, lets the open exchanges end, then the runtime; the state
  // goes after the threads that use it.
  void close() { server->close(); }
  void finish() {
    rt.stop();
    router.reset();
    state.reset();
  }
};

// Binds a free port, builds the state as serve does (the outside addresses
// at loopback, where nothing listens, unless `auth` names a double), serves
// and registers the app; null when the bind fails.
inline std::unique_ptr<RoadEngine> start_road_engine(unsigned workers = 4, unsigned blocking = 2,
                                                     account::AuthConfig auth = {
                                                         "127.0.0.1:9", "bench", "https://api.test",
                                                         "http://127.0.0.1:9", "http://127.0.0.1:9"}) {
  auto e = std::make_unique<RoadEngine>(workers, blocking);
  auto bound = api::Server::bind(e->rt.io().get_executor(), 0, {}, e->rt.threads());
  if (!bound) return nullptr;
  e->server = std::move(*bound);
  e->port = e->server->port();
  e->state = main::build_state(main::StateSettings{
      .port = e->port,
      .started_at = 1'700'000'000'000,
      .auth = std::move(auth),
      .credentials = std::make_shared<testing::FakeCredentialStore>(),
      .events = runtime::EventBus(),
      .executor = e->rt.io().get_executor(),
      .threads = e->rt.threads(),
      .blocking = &e->rt.pool(),
  });
  e->router = main::start_modules(e->state, e->rt.io().get_executor(), {.tasks = false});
  runtime::spawn(boost::asio::make_strand(e->rt.io()), e->server->serve(e->router), "bench server");
  e->rt.start();
  e->secret = e->state->clients->register_app("quodex", false)->secret;
  return e;
}

}  // namespace tessivar::bench
