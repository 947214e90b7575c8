// The engine's HTTP service started in this process on a free port, with a
// temp HOME, its own runtime and a fresh shared state; tests talk to it over
// real sockets. It walks the module table as serve does: every module's
// routes, its tasks when asked, and the stop steps at the end.
#pragma once

#include "account/config.hpp"
#include "api/app_state.hpp"
#include "api/http/server.hpp"
#include "darovo_api/queue.hpp"
#include "mcp/manager.hpp"
#include "ollama/install.hpp"
#include "ollama/supervisor.hpp"
#include "support/fake_credential_store.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::api {
class Router;
}  // namespace tessivar::api

namespace tessivar::runtime {
class Runtime;
}

namespace tessivar::testing {

struct TestEngineOptions {
  std::optional<std::uint64_t> idle_limit_secs = 120;
  // Routes a test adds beside the engine's own (to reach the readers or
  // patterns no engine route has yet).
  std::function<void(api::Router&)> extra_routes;
  // Sign-in settings; by default every address is loopback where nothing
  // listens.
  account::AuthConfig auth{"127.0.0.1:9", "test-client", "https://api.test", "http://127.0.0.1:9",
                           "http://127.0.0.1:9"};
  // The credential store the engine uses; a fresh fake when empty.
  std::shared_ptr<FakeCredentialStore> credentials = nullptr;
  // The catalog verification key as Base64 text; empty: a build without one.
  std::string catalog_key = {};
  // The server's time limits and cap; tests of them make them short.
  api::ServerLimits limits = {};
  // The local runtime's start waits.
  ollama::StartTiming runtime_timing = {};
  // The runtime download's settings; nullopt: the build's own.
  std::optional<ollama::InstallSettings> runtime_install = std::nullopt;
  // The MCP servers' stop waits.
  mcp::McpTiming mcp_timing = {};
  // The waits of flights in the air.
  darovo_api::FlightTiming flight_timing = {};
  // The gateway listener's wait before it tries a taken port again.
  std::chrono::milliseconds gateway_bind_retry{10'000};
  // Whether the modules' background tasks run, as serve starts them.
  bool start_tasks = false;
  // Runs on the engine's HOME before the state is built, for files the
  // engine reads only at start.
  std::function<void(const std::filesystem::path& home)> before_start = nullptr;
};

class TestEngine {
 public:
  explicit TestEngine(TestEngineOptions options = {});
  ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  std::uint16_t port() const { return port_; }
  api::AppState& state() { return *state_; }
  // For background tasks a test runs beside the engine, as serve spawns them.
  std::shared_ptr<api::AppState> state_handle() { return state_; }
  boost::asio::any_io_executor executor();
  FakeCredentialStore& credentials() { return *credentials_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // Registers the app and returns its secret.
  std::string add_client(const std::string& app);

  // Signs in as the hub (`hub_secret`) through the identity service the
  // sign-in settings name, code exchange and all; false when the engine
  // reports no signed-in account afterwards.
  bool sign_in(const std::string& hub_secret);

  HttpReply call(RequestSpec spec) { return testing::call(port_, spec); }
  HttpReply get(const std::string& target, const std::string& secret = {}) {
    return call(RequestSpec{"GET", target, secret, {}, {}, {}});
  }

 private:
  TempHome home_;  // HOME for the engine's life, restored after
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<FakeCredentialStore> credentials_;
  std::shared_ptr<api::AppState> state_;
  std::unique_ptr<api::Server> server_;
  std::shared_ptr<api::Router> router_;
  std::uint16_t port_ = 0;
};

}  // namespace tessivar::testing
