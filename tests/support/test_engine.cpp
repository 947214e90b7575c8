#include "support/test_engine.hpp"

#include "api/app_state.hpp"
#include "api/http/server.hpp"
#include "api/routes.hpp"
#include "clients/clients.hpp"
#include "main/build_state.hpp"
#include "runtime/runtime.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace tessivar::testing {

namespace {

std::filesystem::path make_temp_home() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("tessivar-http-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

TestEngine::TestEngine(TestEngineOptions options) : home_(make_temp_home()) {
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("USERPROFILE");
  rt_ = std::make_unique<runtime::Runtime>(4, 2);
  auto server = api::Server::bind(rt_->io().get_executor(), 0);
  if (!server) throw std::runtime_error("bind failed: " + server.error());
  server_ = std::move(*server);
  port_ = server_->port();
  credentials_ = options.credentials ? options.credentials : std::make_shared<FakeCredentialStore>();
  state_ = main::build_state(main::StateSettings{
      .port = port_,
      .idle_limit_secs = options.idle_limit_secs,
      .started_at = 1'700'000'000'000,
      .auth = options.auth,
      .credentials = credentials_,
      .catalog_key = options.catalog_key,
      .events = runtime::EventBus(),
      .executor = rt_->io().get_executor(),
      .blocking = &rt_->pool(),
  });
  router_ = api::router(state_);
  if (options.extra_routes) options.extra_routes(*router_);
  runtime::spawn(rt_->io().get_executor(), server_->serve(*router_), "test server");
  rt_->start();
}

TestEngine::~TestEngine() {
  server_->close();
  // Let open streams see their clients' close and end: a stream's pending
  // wait is owned by the bus it waits on, so one cut off by stopping the
  // runtime would never be freed.
  for (int i = 0; i < 200 && state_->lifecycle->connections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rt_->stop();
  // Sockets go before the io_context whose services they use.
  server_.reset();
  rt_.reset();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::string TestEngine::add_client(const std::string& app) {
  auto c = state_->clients->register_app(app, false);
  if (!c) throw std::runtime_error("register failed: " + c.error());
  return c->secret;
}

}  // namespace tessivar::testing
