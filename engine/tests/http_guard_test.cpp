// The request guard over real sockets: order of the checks, every refusal
// body, CORS on the way out, and activity marking.
#include "clients/clients.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessivar::testing {
namespace {

// A missing secret and an unknown one get the same body, so the reply does not tell a caller which
// it was.
constexpr std::string_view kUnauthorized =
    R"({"error":{"code":"unauthorized","message":"Missing or unknown client secret."}})";
// Both bounds are 1, so version 1 is the only one accepted. The tests compare whole bodies, so
// wording and key order count too.
constexpr std::string_view kVersion =
    R"({"error":{"code":"unsupported_api_version","message":"Update the app or the Engine.","supported":{"max":1,"min":1}}})";

// Each test gets a fresh engine. The engine is declared before hub because the client is added to
// it during construction.
class GuardTest : public ::testing::Test {
 protected:
  TestEngine engine;
  std::string hub = engine.add_client("hub");

  // The message names the port in use, so the text has to be built for the running engine.
  std::string invalid_host() const {
    return R"({"error":{"code":"invalid_host","message":"Use http://127.0.0.1:)" + std::to_string(engine.port()) +
           R"( to reach the Engine."}})";
  }
};

// The port is compared as text: a zero in front of the right port is refused, though the number is
// the same. The name localhost matches in any case, but a missing port, an empty name and the IPv6
// loopback address do not pass.
TEST_F(GuardTest, HostCheck) {
  std::string p = std::to_string(engine.port());
  struct Case {
    std::optional<std::string> host;
    bool passes;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"LocalHost:" + p, true},
      {"localhost", false},
      {"localhost:" + std::to_string(engine.port() + 1), false},
      {"[::1]:" + p, false},
      {":" + p, false},
      {"127.0.0.1:0" + p, false},
      {"local\xC3\xA9host:" + p, false},
  };
  for (const auto& c : cases) {
    // An Origin is sent with each request, so the missing CORS headers checked below come from the
    // refusal and not from a request without an Origin.
    RequestSpec spec{"GET", "/engine/v1/status", hub, {{"Origin", "http://page.example"}}, {}, c.host};
    HttpReply r = engine.call(spec);
    if (c.passes) {
      EXPECT_EQ(r.status, 200) << *c.host;
      continue;
    }
    EXPECT_EQ(r.status, 421) << *c.host;
    EXPECT_EQ(r.body, invalid_host()) << *c.host;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.has_header("access-control-allow-origin")) << "no CORS on a Host refusal";
    EXPECT_FALSE(r.has_header("vary"));
  }
}

// Written out by hand, since the usual request helper fills in a Host. Ping needs neither version
// nor secret, yet it is refused, so the Host check also covers the open paths.
TEST_F(GuardTest, MissingHostIsRefused) {
  Connection c(engine.port());
  c.send("GET /engine/v1/ping HTTP/1.1\r\n\r\n");
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 421);
}

// Mends one fault at a time and watches the status move on: 421 for the Host, 426 for the version,
// 401 for the secret, and 404 once the request gets through to the router.
TEST_F(GuardTest, RefusalsComeInOrderHostVersionSecret) {
  // Fails all three: Host wins.
  RequestSpec spec{"GET", "/engine/v1/status", {}, {}, {}, std::string("elsewhere:1")};
  EXPECT_EQ(engine.call(spec).status, 421);
  // Neither version nor secret: 426, not 401.
  HttpReply r = engine.get("/engine/v1/status");
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(r.body, kVersion);
  // Version right, no secret.
  spec = RequestSpec{"GET", "/engine/v1/status", {}, {{"x-engine-api", "1"}}, {}, {}};
  r = engine.call(spec);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kUnauthorized);
  // Unknown path without a secret is 401, not 404.
  EXPECT_EQ(engine.call({"GET", "/engine/v1/nothing", {}, {{"x-engine-api", "1"}}, {}, {}}).status, 401);
  EXPECT_EQ(engine.get("/engine/v1/nothing", hub).status, 404);
}

// A second field is refused even when it repeats the same valid value. The lower-case "host" in
// the first case shows that field names are matched without regard to case.
TEST_F(GuardTest, RepeatedHostOrAuthorizationIsRefusedFirst) {
  std::string host = "127.0.0.1:" + std::to_string(engine.port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;  // after the usual Host
    std::string field;
  };
  // Every field names the engine and the hub, and the version is wrong: only
  // the repetition can refuse, and it comes before the version check.
  const Case cases[] = {
      {{{"host", host}, {"Authorization", "Bearer " + hub}}, "Host"},
      {{{"Authorization", "Bearer " + hub}, {"Authorization", "Bearer " + hub}}, "Authorization"},
  };
  for (const auto& c : cases) {
    RequestSpec spec{"GET", "/engine/v1/status", {}, c.headers, {}, {}};
    // Version 2 alone would give 426, so the 400 proves which check ran first.
    spec.headers.emplace_back("x-engine-api", "2");
    spec.headers.emplace_back("Origin", "http://page.example");
    HttpReply r = engine.call(spec);
    EXPECT_EQ(r.status, 400) << c.field;
    EXPECT_EQ(r.body, R"({"error":{"code":"invalid_request","message":"The request has more than one )" + c.field +
                          R"( field."}})");
    // Like the Host refusal, this one goes out without CORS headers although an Origin was sent.
    EXPECT_FALSE(r.has_header("access-control-allow-origin"));
  }
  // One of each passes.
  EXPECT_EQ(engine.get("/engine/v1/status", hub).status, 200);
}

// The value is read as a number with at most one plus sign and any leading zeros, so "+1" and
// "0000000001" pass. 4294967297 is 2^32 + 1 and would wrap round to 1 in 32 bits, so an overflow
// has to be refused rather than cut short.
TEST_F(GuardTest, ApiVersionValues) {
  struct Case {
    std::string value;
    bool passes;
  };
  const Case cases[] = {{"1", true},    {"+1", true},  {"01", true},   {"0000000001", true},
                        {"", false},    {"2", false},  {"-1", false},  {"+", false},
                        {"1.0", false}, {"v1", false}, {"++1", false}, {"4294967297", false}};
  for (const auto& c : cases) {
    // The client is left empty and both headers are written out, so the value under test is the
    // one version header in the request.
    RequestSpec spec{
        "GET", "/engine/v1/status", {}, {{"x-engine-api", c.value}, {"Authorization", "Bearer " + hub}}, {}, {}};
    EXPECT_EQ(engine.call(spec).status, c.passes ? 200 : 426) << "'" << c.value << "'";
  }
}

// The scheme is matched with its exact case and needs a space after it. Further spaces before the
// secret and blanks after it are ignored, but the secret itself must match whole: one added
// character gives 401.
TEST_F(GuardTest, BearerForms) {
  struct Case {
    std::string value;
    bool passes;
  };
  const Case cases[] = {{"Bearer " + hub, true},        {"Bearer    " + hub + "  \t", true},
                        {"bearer " + hub, false},       {"Bearer" + hub, false},
                        {"Basic " + hub, false},        {"Bearer ", false},
                        {"Bearer " + hub + "x", false}, {"Bearer tsv-cli-unknown", false}};
  for (const auto& c : cases) {
    RequestSpec spec{"GET", "/engine/v1/status", {}, {{"x-engine-api", "1"}, {"Authorization", c.value}}, {}, {}};
    HttpReply r = engine.call(spec);
    EXPECT_EQ(r.status, c.passes ? 200 : 401) << "'" << c.value << "'";
    if (!c.passes) { EXPECT_EQ(r.body, kUnauthorized); }
  }
}

// The second registry writes to the engine's own client folder without telling the engine. The
// first request must therefore make the engine look at the folder again before it turns down a
// secret it does not know.
TEST_F(GuardTest, ClientWrittenAfterStartIsAcceptedOnFirstUse) {
  // Another process (register-client, the hub) writes the record.
  clients::ClientRegistry other(engine.state().clients->folder());
  auto late = other.register_app("pallex", false);
  ASSERT_TRUE(late);
  EXPECT_EQ(engine.get("/engine/v1/status", late->secret).status, 200);
}

// The requests carry no version or secret, so the status tells who answered: 426 means the guard
// stopped a path that is not open, while 404 or 405 means the router was reached. A query does not
// close an open path.
TEST_F(GuardTest, OpenPaths) {
  EXPECT_EQ(engine.get("/engine/v1/ping").status, 200);
  EXPECT_EQ(engine.get("/engine/v1/ping?app=hub&nonce=x").status, 200);
  // Open for any method: the router then answers for the method.
  HttpReply post = engine.call({"POST", "/engine/v1/ping", {}, {}, {}, {}});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  // Not open: trailing slash, media by HEAD or POST.
  EXPECT_EQ(engine.get("/engine/v1/ping/").status, 426);
  EXPECT_EQ(engine.get("/engine/v1/media/t/i/v").status, 404);  // open, but no media route yet
  EXPECT_EQ(engine.call({"HEAD", "/engine/v1/media/t/i/v", {}, {}, {}, {}}).status, 426);
  EXPECT_EQ(engine.call({"POST", "/engine/v1/media/t/i/v", {}, {}, {}, {}}).status, 426);
}

// Browsers send a preflight without the app's own headers, so it must be answered without version
// or secret, even for a path that does not exist. The Host check still comes first, as the last
// request shows.
TEST_F(GuardTest, PreflightAnsweredOnAnyPath) {
  for (std::string path : {"/engine/v1/status", "/nowhere", "/engine/v1/ping"}) {
    RequestSpec spec{"OPTIONS", path, {}, {{"Origin", "http://x.test"}}, {}, {}};
    HttpReply r = engine.call(spec);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "http://x.test");
  }
  RequestSpec bad{"OPTIONS", "/engine/v1/status", {}, {}, {}, std::string("evil:1")};
  EXPECT_EQ(engine.call(bad).status, 421);
}

TEST_F(GuardTest, CorsHeadersOnEveryReplyButTheHostRefusal) {
  const std::string origin = "http://page.example:5173";
  // One request for each way a reply can arise, from the route, the router, the preflight and the
  // guard. The last sends two Origin fields, and the first of them is the one echoed.
  std::vector<RequestSpec> specs = {
      {"GET", "/engine/v1/status", hub, {{"Origin", origin}}, {}, {}},           // 200
      {"GET", "/engine/v1/nothing", hub, {{"Origin", origin}}, {}, {}},          // 404
      {"DELETE", "/engine/v1/status", hub, {{"Origin", origin}}, {}, {}},        // 405
      {"OPTIONS", "/engine/v1/status", {}, {{"Origin", origin}}, {}, {}},        // 204
      {"GET", "/engine/v1/status", {}, {{"Origin", origin}}, {}, {}},            // 426
      {"GET", "/engine/v1/ping", {}, {{"Origin", origin}, {"Origin", "second"}}, {}, {}},  // open
  };
  for (const auto& s : specs) {
    HttpReply r = engine.call(s);
    SCOPED_TRACE(s.method + " " + s.target + " -> " + std::to_string(r.status));
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
    // The allowed origin is copied from the request, so Vary tells caches not to reuse the reply
    // for another origin.
    EXPECT_EQ(r.header("vary"), "origin");
    EXPECT_EQ(r.header("access-control-allow-headers"),
              "authorization, content-type, x-engine-api, x-engine-app, x-engine-run, x-engine-label, "
              "x-engine-model, x-engine-effort, x-engine-priority, x-engine-task");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_FALSE(r.has_header("access-control-allow-credentials"));
  }
  // Without an Origin neither header is added, not even Vary.
  HttpReply plain = engine.get("/engine/v1/status", hub);
  EXPECT_FALSE(plain.has_header("access-control-allow-origin"));
  EXPECT_FALSE(plain.has_header("vary"));
}

TEST_F(GuardTest, EveryRequestIsActivityEvenWhenRefused) {
  auto& lc = *engine.state().lifecycle;
  // These requests stop at the Host, version and secret checks in turn, so activity has to be
  // marked before the first of them.
  for (RequestSpec spec : {RequestSpec{"GET", "/engine/v1/status", {}, {}, {}, std::string("bad:1")},
                           RequestSpec{"GET", "/engine/v1/status", {}, {}, {}, {}},
                           RequestSpec{"GET", "/engine/v1/status", {}, {{"x-engine-api", "1"}}, {}, {}}}) {
    auto before = lc.last_activity();
    // The comparison below is strict. The pause lets the clock move on, so two marks cannot carry
    // the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine.call(spec);
    EXPECT_GT(lc.last_activity(), before);
  }
}

}  // namespace
}  // namespace tessivar::testing
