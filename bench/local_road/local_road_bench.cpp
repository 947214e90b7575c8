// The local road's cost per request: sequential chat completions, whole and
// streamed, through the engine to the fake runtime in fast mode, and the
// same requests straight to the fake runtime with the body the engine
// sends. Both paths run on keep-alive connections, interleaved in blocks
// after a warm-up; the figure is the median (and p99) added per request.
// Usage: local_road_bench [blocks] [requests per block]
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/server.hpp"
#include "api/http/router.hpp"
#include "clients/clients.hpp"
#include "main/build_state.hpp"
#include "main/modules.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_credential_store.hpp"
#include "support/http_client.hpp"

#include <boost/asio/strand.hpp>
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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One request on an open connection; its time in ms, or a negative value
// when the answer was no 200.
double timed(Connection& c, const std::string& request) {
  auto start = std::chrono::steady_clock::now();
  c.send(request);
  auto reply = c.read_reply();
  if (reply && reply->status != 200) std::fprintf(stderr, "answer %d: %s\n", reply->status, reply->body.c_str());
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reply && reply->status == 200 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = argc > 1 ? std::atoi(argv[1]) : 20;
  int per_block = argc > 2 ? std::atoi(argv[2]) : 50;

  char home_template[] = "/tmp/local-road-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) return 1;
  fs::path home = home_template;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::setenv("TESSIVAR_TEST_OFFLINE", "1", 1);

  // The fake runtime, installed where the engine looks, in fast mode.
  fs::path scenario = home / "scenario.json";
  std::ofstream(scenario) << nlohmann::json{{"fast", true},
                                            {"models", nlohmann::json::array({{{"name", kModel}, {"size", 1000}}})},
                                            {"openai", {{"pieces", {"Hello", " there", ",", " friend"}}, {"split", false}}}}
                                 .dump();
  fs::path folder = tessivar::paths::runtime_dir() / ("ollama-" + std::string(tessivar::ollama::kVersion));
  fs::create_directories(folder);
  fs::copy_file(LOCAL_ROAD_RUNTIME, folder / "ollama", fs::copy_options::overwrite_existing);
  // The engine starts it on the first request, as it starts the runtime.
  ::setenv("TESSIVAR_FAKE_RUNTIME_SCENARIO", scenario.c_str(), 1);

  const char* workers_env = std::getenv("LOCAL_ROAD_WORKERS");
  tessivar::runtime::Runtime rt(workers_env ? static_cast<unsigned>(std::atoi(workers_env)) : 4, 2);
  auto server = tessivar::api::Server::bind(rt.io().get_executor(), 0, {});
  if (!server) return 1;
  std::uint16_t port = (*server)->port();
  auto state = tessivar::main::build_state(tessivar::main::StateSettings{
      .port = port,
      .started_at = 1'700'000'000'000,
      .auth = {"127.0.0.1:9", "bench", "https://api.test", "http://127.0.0.1:9", "http://127.0.0.1:9"},
      .credentials = std::make_shared<tessivar::testing::FakeCredentialStore>(),
      .events = tessivar::runtime::EventBus(),
      .executor = rt.io().get_executor(),
      .blocking = &rt.pool(),
  });
  auto router = tessivar::main::start_modules(state, rt.io().get_executor(), {.tasks = false});
  tessivar::runtime::spawn(boost::asio::make_strand(rt.io()), (*server)->serve(*router), "bench server");
  rt.start();
  std::string secret = state->clients->register_app("quodex", false)->secret;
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
    RequestSpec direct_spec{"POST", "/v1/chat/completions", {}, {{"Content-Type", "application/json"}},
                            form.runtime_body, {}};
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
    double m_through = percentile(through, 0.5), m_straight = percentile(straight, 0.5);
    std::printf("%-9s engine   %9.3f  %6.3f\n", form.name, m_through, percentile(through, 0.99));
    std::printf("%-9s direct   %9.3f  %6.3f\n", form.name, m_straight, percentile(straight, 0.99));
    std::printf("%-9s ratio %.2f, added at the median %.3f ms\n", form.name, m_through / m_straight,
                m_through - m_straight);
  }

  (*server)->close();
  std::this_thread::sleep_for(100ms);
  tessivar::ollama::stop_runtime(*state->runtime);
  rt.stop();
  router.reset();
  state.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  std::fflush(nullptr);
  _exit(0);
}
