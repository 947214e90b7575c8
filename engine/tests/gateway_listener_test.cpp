// The gateway's listener as the engine starts it when settings.json says it
// is on: the front over real sockets (Host, origin, CORS, preflight, the
// body limit, the route table), the listener's states (a taken port, two
// starts, the stop) and its port.
#include "api/app_state.hpp"
#include "gateway/front.hpp"
#include "gateway/listener.hpp"
#include "gateway/state.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "runtime/lifecycle.hpp"
#include "support/free_port.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::gateway {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::HttpReply;
using testing::eventually;
using testing::ScopedEnv;
using testing::TestEngine;
using testing::TestEngineOptions;

// The single origin that listed_registry() allows, written without a trailing slash. Tests also
// send it with "/" or "//" appended and still expect exactly this text back in
// access-control-allow-origin.
constexpr const char* kOrigin = "https://app.test";

// Holds a loopback port the way another program would.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { release(); }
  // Tells how the constructor fared, not whether the port is held now: it stays true after
  // release().
  bool bound() const { return bound_; }
  // Setting fd_ to -1 lets the destructor run after an early release() without closing the same
  // descriptor number twice.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Tests put this straight into the record with store().with(), so no sign-in, signature or sync is
// involved in getting a registry loaded.
Registry listed_registry() {
  RegistryApp app;
  app.client_id = "app-1";
  app.name = "Writer";
  app.type = "web";
  app.origins = {kOrigin};
  app.access = "public";
  Registry r;
  r.v = 1;
  r.user_id = "auth0|user-1";
  r.apps = {app};
  return r;
}

// The engine is made by start() and not in SetUp(), so a test can occupy the port first. The store
// helpers dereference engine_ and are valid after start().
class GatewayListener : public ::testing::Test {
 protected:
  // An engine whose settings.json switches the gateway on, on a free port.
  void start(std::chrono::milliseconds retry = 10s) {
    TestEngineOptions options;
    // The pause between attempts to bind a taken port. The taken-port test shortens it to 100 ms
    // so that several retries fit in a short sleep.
    options.gateway_bind_retry = retry;
    options.before_start = [](const std::filesystem::path&) {
      testing::put(folder(paths::home_root()) / kSettingsFile, R"({"enabled": true})");
    };
    engine_ = std::make_unique<TestEngine>(options);
  }
  GatewayStore& store() { return *engine_->state().gateway; }
  // A snapshot: later changes don't show in it, so polling code has to call this again for every
  // look, as running() does.
  GatewayRecord record() { return store().copy(); }
  bool running() {
    return eventually([&] { return record().running; });
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends the bytes untouched on a connection of their own, which lets tests send requests a
  // normal client would not form. Without a reply it returns a default HttpReply instead of
  // reading an empty optional. The head flag is for HEAD replies, which carry no body even when
  // they announce a length.
  HttpReply send(const std::string& bytes, bool head = false) {
    Connection c(port_);
    c.send(bytes);
    auto reply = c.read_reply(head);
    return reply.value_or(HttpReply{});
  }
  // Adds a valid Host and a Content-Length, even for an empty body, so a test varies just the part
  // it is about. The target is pasted in unencoded, which is how "/%ff" and "v1/models" reach the
  // listener as written. Header strings come without their line ending.
  HttpReply request(const std::string& method, const std::string& target, std::vector<std::string> headers = {},
                    const std::string& body = {}) {
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (const auto& h : headers) bytes += h + "\r\n";
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return send(bytes, method == "HEAD");
  }

  // Declaration order matters here: port_env_ is built from port_, and engine_ comes last so that
  // it is destroyed first, while the variable still names the port.
  std::uint16_t port_ = testing::claim_free_port();
  ScopedEnv port_env_{"TESSIVAR_TEST_PORT_GATEWAY", std::to_string(port_).c_str()};
  std::unique_ptr<TestEngine> engine_;
};

// Throws when the body is not JSON or has no "error", which fails the test, so it must not be used
// on replies with an empty body.
nlohmann::json error_of(const HttpReply& reply) { return nlohmann::json::parse(reply.body).at("error"); }

// The port is settled when a GatewayStore is constructed, so the variable has to be set or cleared
// before that. The inner scope ends the first override before the second begins.
TEST(GatewayPort, IsTheFixedOneUnlessATestNamesAnother) {
  {
    ScopedEnv unset("TESSIVAR_TEST_PORT_GATEWAY", nullptr);
    EXPECT_EQ(GatewayStore(std::nullopt, nullptr).port, 48488);
  }
  ScopedEnv named("TESSIVAR_TEST_PORT_GATEWAY", "40123");
  EXPECT_EQ(GatewayStore(std::nullopt, nullptr).port, 40123);
}

TEST_F(GatewayListener, HostMustNameTheLoopbackAndThePort) {
  start();
  ASSERT_TRUE(running());
  const std::string port = std::to_string(port_);
  struct Case {
    std::vector<std::string> hosts;  // one Host field each
    int status;
  };
  const Case cases[] = {
      {{"LOCALHOST:" + port}, 200},
      {{"127.0.0.1:" + port}, 200},
      {{"127.0.0.1"}, 421},
      {{"[::1]:" + port}, 421},
      {{}, 421},
      {{":" + port}, 421},
      {{"127.0.0.1:" + port + "\xe9"}, 421},
      // Two fields leave open which host was meant, whichever comes first.
      {{"127.0.0.1:" + port, "evil.test"}, 421},
      {{"evil.test", "127.0.0.1:" + port}, 421},
      {{"127.0.0.1:" + port, "127.0.0.1:" + port}, 421},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& h : c.hosts) trace += "[" + h + "]";
    SCOPED_TRACE(c.hosts.empty() ? "(none)" : trace);
    // Built by hand because request() would add a Host field of its own and spoil the missing and
    // duplicate cases.
    std::string bytes = "GET / HTTP/1.1\r\n";
    for (const auto& h : c.hosts) bytes += "Host: " + h + "\r\n";
    bytes += "Origin: " + std::string(kOrigin) + "\r\n\r\n";
    // With the origin listed, the missing access-control-allow-origin on a 421 can be put down to
    // the Host refusal and not to an unknown origin.
    store().with([](GatewayRecord& r) { r.registry = listed_registry(); });
    HttpReply reply = send(bytes);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 421) continue;
    EXPECT_EQ(error_of(reply)["code"], "invalid_host");
    EXPECT_FALSE(reply.has_header("access-control-allow-origin"));
  }
}

TEST_F(GatewayListener, OriginsPreflightsAndCors) {
  start();
  ASSERT_TRUE(running());
  // While no registry is loaded every preflight is refused.
  EXPECT_EQ(request("OPTIONS", "/v1/models", {"Origin: https://app.test"}).status, 403);
  store().with([](GatewayRecord& r) { r.registry = listed_registry(); });

  // Both trailing slashes are dropped before the origin is matched, and the reply carries the form
  // without them.
  HttpReply preflight = request("OPTIONS", "/v1/models", {"Origin: https://app.test//"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(preflight.header("access-control-max-age"), "600");
  HttpReply unlisted = request("OPTIONS", "/v1/models", {"Origin: https://other.test"});
  EXPECT_EQ(unlisted.status, 403);
  EXPECT_TRUE(unlisted.body.empty());

  // An unknown path still gets the CORS headers, so a listed page can read the error. Vary tells
  // caches that the reply depends on the Origin sent.
  HttpReply missing = request("GET", "/nothing", {"Origin: https://app.test/"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(missing.header("vary"), "Origin");
  EXPECT_FALSE(request("GET", "/nothing", {"Origin: null"}).has_header("access-control-allow-origin"));
  // None of the main listener's CORS headers.
  EXPECT_FALSE(missing.has_header("access-control-allow-headers"));
}

TEST_F(GatewayListener, BodiesUpToTheLimitPassOneByteMoreIsTooLarge) {
  start();
  ASSERT_TRUE(running());
  store().with([](GatewayRecord& r) { r.registry = listed_registry(); });
  const std::vector<std::string> origin = {"Origin: https://app.test"};

  // Read whole, then refused for its missing token.
  EXPECT_EQ(request("POST", "/v1/chat/completions", origin, std::string(kBodyLimit, 'x')).status, 401);
  // The same request without a token got 401 at exactly the limit, so a 413 here shows that the
  // size is judged before the token.
  HttpReply over = request("POST", "/v1/chat/completions", origin, std::string(kBodyLimit + 1, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error_of(over)["code"], "request_too_large");
  EXPECT_EQ(error_of(over)["message"], "The request body is too large.");
  EXPECT_EQ(over.header("access-control-allow-origin"), kOrigin);

  // Chunked, with no length announced, the limit is found while reading.
  std::string chunk(1 << 20, 'y');
  // Written out by hand because request() announces a Content-Length, which would let the size be
  // known up front.
  std::string bytes = "POST /auth/request HTTP/1.1\r\nHost: " + host() +
                      "\r\nOrigin: https://app.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: 100000 is 1,048,576, the length of chunk. Five make 5,242,880
  // bytes, which has to stay above kBodyLimit for this case to mean anything.
  for (int i = 0; i < 5; ++i) bytes += "100000\r\n" + chunk + "\r\n";
  bytes += "0\r\n\r\n";
  HttpReply chunked = send(bytes);
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(error_of(chunked)["code"], "request_too_large");
  EXPECT_EQ(chunked.header("access-control-allow-origin"), kOrigin);

  // A broken body stream gets the same answer.
  HttpReply broken = send("POST /auth/token HTTP/1.1\r\nHost: " + host() +
                          "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
  // "zz" is not a hexadecimal size, so decoding fails at the first chunk. A 413 therefore doesn't
  // prove that a body was large.
  EXPECT_EQ(broken.status, 413);
  EXPECT_EQ(error_of(broken)["code"], "request_too_large");
}

TEST_F(GatewayListener, RoutesAreExactAndTheRootNamesThePortal) {
  start();
  ASSERT_TRUE(running());
  // Asked without an Origin and before a registry is set: the root needs neither.
  HttpReply root = request("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(nlohmann::json::parse(root.body),
            (nlohmann::json{{"docs", "http://127.0.0.1:9/apps"}, {"name", "Tessivar local API"}}));
  store().with([](GatewayRecord& r) { r.registry = listed_registry(); });
  struct Case {
    const char* method;
    const char* target;
  };
  // A trailing slash makes another path, a known path with the wrong method is 404 and not 405,
  // and HEAD is not answered by the GET route.
  const Case cases[] = {
      {"GET", "/v1/models/"},
      {"PUT", "/v1/chat/completions"},
      {"HEAD", "/"},
      // Not UTF-8 once decoded, and without the leading "/": unknown paths all the same.
      {"GET", "/%ff"},
      {"POST", "/v1/%ff%fe"},
      {"GET", "v1/models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply reply = request(c.method, c.target, {"Origin: https://app.test"});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.header("access-control-allow-origin"), kOrigin);
    // A HEAD reply has no body to parse, and error_of() would throw on it.
    if (std::string(c.method) != "HEAD") EXPECT_EQ(error_of(reply)["code"], "not_found");
  }
  // Gateway requests are not engine activity.
  auto before = engine_->state().lifecycle->last_activity();
  // Lets the clock move on, so that a request wrongly counted as activity would give a time
  // different from before.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(request("GET", "/").status, 200);
  EXPECT_EQ(engine_->state().lifecycle->last_activity(), before);
}

TEST_F(GatewayListener, ATakenPortIsToldOnceAndBoundOnceFreed) {
  // Has to come before start(), so that the engine's first attempt to bind already fails.
  PortHolder holder(port_);
  ASSERT_TRUE(holder.bound());
  // The first failure may come before a test can subscribe; what it
  // announced is dropped, and the retries after it must stay silent.
  start(100ms);
  auto events = runtime::subscribe(engine_->state().events);
  ASSERT_TRUE(eventually([&] { return record().error.has_value(); }));
  // The error can be seen in the record before its event has reached the subscription. The short
  // wait lets the event arrive, so the drain below removes it and the silence check starts clean.
  std::this_thread::sleep_for(20ms);
  (void)testing::events_of(events, "gateway.changed");
  EXPECT_EQ(*record().error, "Port " + std::to_string(port_) +
                                 " is in use. If the old Tessivar app is open with Connected apps on, it serves "
                                 "your apps until you close it.");
  std::this_thread::sleep_for(350ms);  // three retries
  EXPECT_TRUE(testing::events_of(events, "gateway.changed").empty());
  EXPECT_FALSE(record().running);

  holder.release();
  // Nothing restarts the engine: the next retry finds the port free, clears the error and
  // announces the change once.
  ASSERT_TRUE(running());
  EXPECT_FALSE(record().error);
  EXPECT_EQ(testing::events_of(events, "gateway.changed").size(), 1u);
  EXPECT_EQ(request("GET", "/").status, 200);
}

TEST_F(GatewayListener, StartsOnceAndStopsOnStop) {
  start();
  ASSERT_TRUE(running());
  // Keeps the server reachable after stop() has taken it out of the record, so the test can still
  // ask whether it finished.
  auto first = record().server;
  ASSERT_TRUE(first);
  // The record already holds a running server, so this second start must leave it in place: first
  // goes on serving.
  store().with([&](GatewayRecord& r) { start_server(r, engine_->state_handle()); });
  EXPECT_FALSE(first->finished());
  EXPECT_EQ(request("GET", "/").status, 200);

  stop(store());
  EXPECT_FALSE(record().running);
  EXPECT_FALSE(record().server);
  // stop() clears the record at once, but the server winds down on its own time. The port is tried
  // after that, since an earlier connection could still succeed.
  ASSERT_TRUE(eventually([&] { return first->finished(); }));
  EXPECT_FALSE(Connection(port_).ok());
}

}  // namespace
}  // namespace tessivar::gateway
