// The gateway's cost per chat against the main listener's: sequential chat
// completions, whole and streamed, through the gateway with an app's access
// token and through the main listener with a client secret, both to the
// fake runtime in fast mode, and straight to the fake runtime with the body
// the main listener's road sends it. Each path runs on a keep-alive
// connection, interleaved in blocks after a warm-up; the figures are each
// path's median and p99, the gateway's ratio to the main listener at the
// median, and what the gateway adds over the runtime alone.
// Usage: gateway_bench [blocks] [requests per block]
#include "../support/road_engine.hpp"
#include "active_model/state.hpp"
#include "base/clock.hpp"
#include "gateway/state.hpp"
#include "gateway/tokens.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "support/http_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessivar::testing::Connection;
using tessivar::testing::RequestSpec;
namespace fs = std::filesystem;
namespace gateway = tessivar::gateway;

constexpr const char* kGatewayBenchModel = "qwen3.5:0.8b";
constexpr const char* kGatewayBenchApp = "bench-app";
const std::string kGatewayBenchMessages = R"("messages":[{"role":"user","content":"Say hello in a few words."}])";

struct GatewayForm {
  const char* name;
  std::string gateway_body;  // what an outside app sends the gateway
  std::string main_body;     // what a registered app sends the main listener
  std::string runtime_body;  // what the engine sends the runtime
};

std::vector<GatewayForm> gateway_forms() {
  return {
      {"whole", "{\"model\":\"gpt-4o\"," + kGatewayBenchMessages + "}",
       "{\"model\":\"default\"," + kGatewayBenchMessages + "}",
       "{" + kGatewayBenchMessages + ",\"model\":\"tessivar/active\",\"reasoning_effort\":\"none\"}"},
      {"streamed", "{\"model\":\"gpt-4o\"," + kGatewayBenchMessages + ",\"stream\":true}",
       "{\"model\":\"default\"," + kGatewayBenchMessages + ",\"stream\":true}",
       "{" + kGatewayBenchMessages +
           ",\"model\":\"tessivar/active\",\"reasoning_effort\":\"none\",\"stream\":true,"
           "\"stream_options\":{\"include_usage\":true}}"},
  };
}

// One signed-in user with one app allowed to chat, limits far above the run.
gateway::Registry bench_registry() {
  gateway::Registry r;
  r.v = 1;
  r.user_id = "auth0|bench";
  r.expires_at = 4'000'000'000'000;
  r.limits.requests_per_minute = 1'000'000;
  r.limits.concurrent_chat = 2;
  r.limits.max_input_chars = 10000;
  gateway::RegistryApp a;
  a.client_id = kGatewayBenchApp;
  a.name = "Bench";
  a.type = "desktop";
  a.scopes = {"chat"};
  a.access = "public";
  r.apps.push_back(a);
  return r;
}

using tessivar::bench::timed;

}  // namespace

int main(int argc, char** argv) {
  int blocks = argc > 1 ? std::atoi(argv[1]) : 20;
  int per_block = argc > 2 ? std::atoi(argv[2]) : 50;

  fs::path home = tessivar::bench::fast_runtime_home("gateway-bench", GATEWAY_BENCH_RUNTIME, kGatewayBenchModel);
  if (home.empty()) return 1;
  // Switched on before the state is built, so the listener starts with it.
  fs::path gateway_dir = gateway::folder(tessivar::paths::home_root());
  fs::create_directories(gateway_dir);
  std::ofstream(gateway_dir / gateway::kSettingsFile) << R"({"enabled": true})";

  auto road = tessivar::bench::start_road_engine();
  if (!road) return 1;
  const auto& state = road->state;
  {
    tessivar::active_model::Change change(*state->models);
    change.record().active = kGatewayBenchModel;
    change.commit();
  }
  std::string access;
  state->gateway->with([&](gateway::GatewayRecord& r) {
    r.user_id = "auth0|bench";
    r.registry = bench_registry();
    access = gateway::mint_tokens(r, static_cast<std::int64_t>(tessivar::clock::unix_ms()), "auth0|bench",
                                  kGatewayBenchApp, {"chat"})["access_token"];
  });
  const std::uint16_t gateway_port = state->gateway->port;
  for (int i = 0; i < 1500 && !state->gateway->copy().running; ++i) std::this_thread::sleep_for(10ms);
  if (!state->gateway->copy().running) {
    gateway::GatewayRecord r = state->gateway->copy();
    std::fprintf(stderr, "the gateway did not start (enabled %d): %s\n", r.enabled ? 1 : 0,
                 r.error.value_or("no error").c_str());
    return 1;
  }

  std::printf("form      path     median_ms  p99_ms\n");
  for (const GatewayForm& form : gateway_forms()) {
    RequestSpec gateway_spec{"POST",
                             "/v1/chat/completions",
                             {},
                             {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json"}},
                             form.gateway_body,
                             {}};
    std::string via_gateway = tessivar::testing::render(gateway_spec, gateway_port);
    RequestSpec main_spec{
        "POST", "/v1/chat/completions", road->secret, {{"Content-Type", "application/json"}}, form.main_body, {}};
    std::string via_main = tessivar::testing::render(main_spec, road->port);
    Connection main_listener(road->port);
    if (timed(main_listener, via_main, "main") < 0) {
      std::fprintf(stderr, "the first request failed\n");
      return 1;
    }
    Connection gateway_listener(gateway_port);
    const std::uint16_t runtime_port = tessivar::ollama::port();
    RequestSpec direct_spec{
        "POST", "/v1/chat/completions", {}, {{"Content-Type", "application/json"}}, form.runtime_body, {}};
    std::string direct = tessivar::testing::render(direct_spec, runtime_port);
    Connection runtime(runtime_port);
    for (int i = 0; i < 50; ++i) {
      if (timed(gateway_listener, via_gateway, "gateway") < 0 || timed(main_listener, via_main, "main") < 0 ||
          timed(runtime, direct, "direct") < 0) {
        std::fprintf(stderr, "warm-up request failed\n");
        return 1;
      }
    }
    std::vector<double> through_gateway, through_main, straight;
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < per_block; ++i) through_gateway.push_back(timed(gateway_listener, via_gateway, "gateway"));
      for (int i = 0; i < per_block; ++i) through_main.push_back(timed(main_listener, via_main, "main"));
      for (int i = 0; i < per_block; ++i) straight.push_back(timed(runtime, direct, "direct"));
    }
    auto failed = [](double t) { return t < 0; };
    if (std::any_of(through_gateway.begin(), through_gateway.end(), failed) ||
        std::any_of(through_main.begin(), through_main.end(), failed))
      return 1;
    tessivar::bench::print_pair(form.name, through_gateway, through_main, "gateway", "main");
    tessivar::bench::print_pair(form.name, through_gateway, straight, "gateway", "direct");
  }

  road->close();
  std::this_thread::sleep_for(100ms);
  tessivar::ollama::stop_runtime(*state->runtime);
  road->finish();
  std::error_code ec;
  fs::remove_all(home, ec);
  std::fflush(nullptr);
  _exit(0);
}
