#include "support/test_engine.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "clients/clients.hpp"
#include "gateway/state.hpp"
#include "json/value.hpp"
#include "main/build_state.hpp"
#include "main/modules.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/strand.hpp>

#include <regex>
#include <stdexcept>
#include <thread>

namespace tessivar::testing {

TestEngine::TestEngine(TestEngineOptions options) {
  rt_ = std::make_unique<runtime::Runtime>(4, 2);
  auto server = api::Server::bind(rt_->io().get_executor(), 0, options.limits, rt_->threads());
  if (!server) throw std::runtime_error("bind failed: " + server.error());
  server_ = std::move(*server);
  port_ = server_->port();
  credentials_ = options.credentials ? options.credentials : std::make_shared<FakeCredentialStore>();
  if (options.before_start) options.before_start(home_.path());
  state_ = main::build_state(main::StateSettings{
      .port = port_,
      .idle_limit_secs = options.idle_limit_secs,
      .started_at = 1'700'000'000'000,
      .auth = options.auth,
      .credentials = credentials_,
      .catalog_key = options.catalog_key,
      .events = runtime::EventBus(),
      .executor = rt_->io().get_executor(),
      .threads = rt_->threads(),
      .blocking = &rt_->pool(),
      .runtime_timing = options.runtime_timing,
      .runtime_install = options.runtime_install,
      .mcp_timing = options.mcp_timing,
      .flight_timing = options.flight_timing,
      .gateway_bind_retry = options.gateway_bind_retry,
  });
  router_ = main::start_modules(state_, rt_->io().get_executor(), main::StartOptions{.tasks = options.start_tasks});
  if (options.extra_routes) options.extra_routes(*router_);
  // From a strand, as the engine's own stop-wait runs it: connections must
  // still get strands of their own.
  runtime::spawn(boost::asio::make_strand(rt_->io()), server_->serve(router_), "test server");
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
  // As the engine's stop does: no runtime or MCP child outlives the test's
  // engine. The gateway's listener and link task hold the state until their
  // aborts have run.
  // (The handle holds a strand: it goes before the io_context.)
  {
    auto [listener, link] =
        state_->gateway->with([](gateway::GatewayRecord& r) { return std::pair(r.server, r.link); });
    main::stop_modules(*state_);
    for (int i = 0; i < 200 && ((listener && !listener->finished()) || (link && !link->finished())); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The children's exit watchers fail the requests still waiting, so the
  // servers' handshakes and readers end and let go of the manager; a
  // request cut off by stopping the runtime would keep its record for good.
  for (int i = 0; i < 500 && state_->mcp.use_count() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rt_->stop();
  // Sockets, and stores holding strands (a pull's task handle), go before
  // the io_context whose services they use.
  server_.reset();
  router_.reset();
  state_.reset();
  rt_.reset();
}

boost::asio::any_io_executor TestEngine::executor() { return rt_->io().get_executor(); }

bool TestEngine::sign_in(const std::string& hub_secret) {
  std::string started = call(RequestSpec{"POST", "/engine/v1/account/sign-in", hub_secret, {}, {}, {}}).body;
  std::smatch m;
  if (!std::regex_search(started, m, std::regex("state=([0-9a-f]{64})"))) return false;
  get("/engine/v1/auth/callback?code=c&state=" + m[1].str());
  auto account = json::parse(get("/engine/v1/account", hub_secret).body);
  return account && account->is_object() && account->value("signedIn", false);
}

std::string TestEngine::add_client(const std::string& app) {
  auto c = state_->clients->register_app(app, false);
  if (!c) throw std::runtime_error("register failed: " + c.error());
  return c->secret;
}

}  // namespace tessivar::testing
