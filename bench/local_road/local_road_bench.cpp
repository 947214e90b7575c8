// The local road's cost per request: sequential chat completions, whole and
// streamed, through the engine to the fake runtime in fast mode, and the
// same requests straight to the fake runtime with the body the engine
// sends. Both paths run on keep-alive connections, interleaved in blocks
// after a warm-up; the figure is the median (and p99) added per request.
// Usage: local_road_bench [blocks] [requests per block]
#include "../support/road_engine.hpp"
#include "active_model/state.hpp"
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

constexpr const char* kModel = "qwen3.5:0.8b";
const std::string kMessages = R"("messages":[{"role":"user","content":"Say hello in a few words."}])";

struct Form {
  const char* name;
  std::string app_body;      // what the app sends the engine
  std::string runtime_body;  // what the engine sends the runtime
};

std::vector<Form> forms() {
  return {
      {"whole", "{\"model\":\"default\"," + kMessages + "}",
       "{" + kMessages + ",\"model\":\"tessivar/active\",\"reasoning_effort\":\"none\"}"},
      {"streamed", "{\"model\":\"default\"," + kMessages + ",\"stream\":true}",
       "{" + kMessages +
           ",\"model\":\"tessivar/active\",\"reasoning_effort\":\"none\",\"stream\":true,"
           "\"stream_options\":{\"include_usage\":true}}"},
  };
}

using tessivar::bench::timed;

}  // namespace

int main(int argc, char** argv) {
  int blocks = argc > 1 ? std::atoi(argv[1]) : 20;
  int per_block = argc > 2 ? std::atoi(argv[2]) : 50;

  fs::path home = tessivar::bench::fast_runtime_home("local-road-bench", LOCAL_ROAD_RUNTIME, kModel);
  if (home.empty()) return 1;

  const char* workers_env = std::getenv("LOCAL_ROAD_WORKERS");
  const unsigned workers = workers_env ? static_cast<unsigned>(std::atoi(workers_env)) : 4;
  auto road = tessivar::bench::start_road_engine(workers);
  if (!road) return 1;
  const std::uint16_t port = road->port;
  const std::string& secret = road->secret;
  const auto& state = road->state;
  {
    tessivar::active_model::Change change(*state->models);
    change.record().active = kModel;
    change.commit();
  }

  const std::uint16_t runtime_port = tessivar::ollama::port();
  std::printf("form      path     median_ms  p99_ms\n");
  for (const Form& form : forms()) {
    RequestSpec spec{"POST", "/v1/chat/completions", secret, {{"Content-Type", "application/json"}}, form.app_body, {}};
    std::string via_engine = tessivar::testing::render(spec, port);
    RequestSpec direct_spec{
        "POST", "/v1/chat/completions", {}, {{"Content-Type", "application/json"}}, form.runtime_body, {}};
    std::string direct = tessivar::testing::render(direct_spec, runtime_port);
    Connection engine(port);
    if (timed(engine, via_engine) < 0) {
      std::fprintf(stderr, "the first request failed\n");
      return 1;
    }
    Connection runtime(runtime_port);
    for (int i = 0; i < 50; ++i) {
      if (timed(engine, via_engine) < 0 || timed(runtime, direct) < 0) {
        std::fprintf(stderr, "warm-up request failed\n");
        return 1;
      }
    }
    std::vector<double> through, straight;
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < per_block; ++i) through.push_back(timed(engine, via_engine));
      for (int i = 0; i < per_block; ++i) straight.push_back(timed(runtime, direct));
    }
    if (std::any_of(through.begin(), through.end(), [](double t) { return t < 0; })) return 1;
    tessivar::bench::print_pair(form.name, through, straight);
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
