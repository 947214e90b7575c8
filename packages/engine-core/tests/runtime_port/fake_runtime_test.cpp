// The fake runtime on the runtime's port, driven through our HTTP
// client the way the engine talks to the real one.
#include "doubles/fake_runtime.hpp"

#include "doubles/http_double.hpp"
#include "hardware/runtime_gpus.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"
#include "platform/proc_fs.hpp"
#include "platform/spawn.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tessivar {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class FakeRuntimeTest : public ::testing::Test {
 protected:
  net::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto result = *testing::run_coro(io, client.send(request(method, path, body)));
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : net::HttpResponse{};
  }
  static net::HttpRequest request(const std::string& method, const std::string& path, const std::string& body) {
    net::HttpRequest r;
    r.method = method;
    r.url = ollama::base_url() + path;
    r.body = body;
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    return r;
  }
  static Json parsed(const net::HttpResponse& r) {
    auto v = tessivar::json::parse(r.body);
    return v ? *v : Json();
  }

  testing::TempHome home;
  FakeRuntime runtime{home.path()};
  boost::asio::io_context io;
  net::HttpClient client = *net::ClientBuilder().total_timeout(10s).build(io.get_executor());
};

TEST_F(FakeRuntimeTest, AnswersTheEngineCallsAndRecordsThem) {
  runtime.write_scenario({
      {"models",
       {{{"name", "qwen3:8b"},
         {"size", 5200000000u},
         {"show",
          {{"capabilities", {"completion", "thinking"}}, {"model_info", {{"general.architecture", "qwen3"}}}}}}}},
      {"gpus", {{{"description", "NVIDIA GeForce RTX 4090"}, {"total", "24.0 GiB"}, {"available", "22.5 GiB"}}}},
      {"replies",
       {{{"path", "/api/create"},
         {"body_contains", "draft_num_predict"},
         {"times", 1},
         {"status", 500},
         {"body", R"({"error":"llama-server: out of memory"})"}}}},
  });
  ASSERT_TRUE(runtime.start());
  // start() pings until the double answers; a slow start adds pings of its own.
  runtime.clear_requests();

  EXPECT_EQ(parsed(call("GET", "/api/version")), Json({{"version", "0.35.1"}}));
  auto gpus = hardware::runtime_gpus(ollama::read_log());
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(gpus[0].total, 24ull << 30);

  auto show = parsed(call("POST", "/api/show", R"({"model":"qwen3:8b"})"));
  EXPECT_EQ(show["capabilities"], Json({"completion", "thinking"}));
  EXPECT_EQ(call("POST", "/api/show", R"({"model":"other"})").status, 404);

  // The forced failure holds once, then the normal answer comes.
  const std::string create =
      R"({"from":"qwen3:8b","model":"tessivar/active","parameters":{"draft_num_predict":0,"num_ctx":16384},"stream":false})";
  auto failed = call("POST", "/api/create", create);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ollama::error_text(failed.body), "llama-server: out of memory");
  EXPECT_EQ(call("POST", "/api/create", create).status, 200);
  auto tags = parsed(call("GET", "/api/tags"))["models"];
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1]["name"], "tessivar/active");

  EXPECT_EQ(call("POST", "/api/generate", R"({"model":"tessivar/active"})").status, 200);
  auto ps = parsed(call("GET", "/api/ps"))["models"];
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0]["context_length"], 16384);
  EXPECT_EQ(call("POST", "/api/generate", R"({"keep_alive":0,"model":"tessivar/active"})").status, 200);
  EXPECT_TRUE(parsed(call("GET", "/api/ps"))["models"].empty());

  auto creates = runtime.requests("/api/create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].method, "POST");
  EXPECT_EQ(creates[0].body, create);
  EXPECT_EQ(runtime.requests().size(), 10u);
  runtime.clear_requests();
  EXPECT_TRUE(runtime.requests().empty());
}

TEST_F(FakeRuntimeTest, DelaysOverlapAndAChangedScenarioTakesHold) {
  runtime.write_scenario({{"models", {{{"name", "m"}}}}, {"replies", {{{"path", "/api/show"}, {"delay_ms", 500}}}}});
  ASSERT_TRUE(runtime.start());

  // A call beside a delayed one is answered first: the double serves each
  // call on its own, never one after the other. The order shows it; a time
  // limit would also measure how busy the machine is.
  std::vector<std::string> ended;
  auto answered = [&](std::string name, std::string method, std::string path,
                      std::string body) -> boost::asio::awaitable<bool> {
    auto reply = co_await client.send(request(method, path, body));
    ended.push_back(name);
    co_return reply && reply->status == 200;
  };
  auto both = [&]() -> boost::asio::awaitable<bool> {
    auto [a, b] = co_await (answered("delayed", "POST", "/api/show", R"({"model":"m"})") &&
                            answered("beside", "GET", "/api/version", ""));
    co_return a&& b;
  };
  EXPECT_EQ(testing::run_coro(io, both()), true);
  EXPECT_EQ(ended, (std::vector<std::string>{"beside", "delayed"}));

  runtime.write_scenario({{"replies", {{{"path", "/api/ps"}, {"status", 503}, {"body", "busy"}}}}});
  auto busy = call("GET", "/api/ps");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(ollama::error_text(busy.body), std::nullopt);
}

// Another test run, or a real runtime, on the runtime's fixed port: each
// test process serves its double on a port of its own and never meets it.
TEST_F(FakeRuntimeTest, ServesBesideAListenerOnTheFixedPort) {
  std::string error;
  auto other = doubles::HttpDouble::on_port(
      ollama::kPort,
      [](const doubles::ReceivedRequest&, doubles::Connection& c) { c.reply(200, R"({"version":"x"})"); }, error);
  // A port someone else already holds shows the same.
  EXPECT_NE(ollama::port(), ollama::kPort);
  ASSERT_TRUE(runtime.start(ollama::port(), ollama::log_path()));
  EXPECT_EQ(parsed(call("GET", "/api/version")), Json({{"version", "0.35.1"}}));
  if (other) EXPECT_TRUE(other->received().empty());
}

TEST_F(FakeRuntimeTest, ExitAtStartNeverAnswers) {
  runtime.write_scenario({{"exit_at_start", 3}});
  EXPECT_FALSE(runtime.start());
  EXPECT_NE(testing::slurp(ollama::log_path()).find("ends this runtime"), std::string::npos);
}

// The engine starts <versioned folder>/ollama serve with its own environment, so
// the scenario variable of the test reaches the installed copy.
TEST_F(FakeRuntimeTest, InstalledCopyStartsAsTheRuntime) {
  ASSERT_FALSE(ollama::is_installed());
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  EXPECT_TRUE(ollama::is_installed());

  process::SpawnOptions options;
  options.program = *ollama::exe_path(ollama::runtime_folder());
  options.args = {"serve"};
  options.env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(ollama::port())},
                 {doubles::kFakeRuntimeScenarioEnv, runtime.scenario_path().string()}};
  auto child = process::spawn(options);
  ASSERT_TRUE(child);
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = testing::run_coro(io, ollama::ping()).value_or(false);
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
  auto exe = platform::read_proc_exe(static_cast<pid_t>(child->pid()));
  EXPECT_EQ(exe ? exe->filename().string() : "", "ollama");
  EXPECT_EQ(runtime.requests("/api/version").size(), answered ? 1u : 0u);
  child->kill();
  (void)child->wait_for(5s);
}

}  // namespace
}  // namespace tessivar
