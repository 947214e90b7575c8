// The engine's own routes: ping with and without proof, clients list and
// revoke, status, shutdown.
#include "ollama/ollama.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace tessivar::testing {
namespace {

// Works out the expected proof apart from the engine: HMAC-SHA-256 keyed with a client's secret,
// printed as lowercase hex. The 32-byte digest fills `out` exactly and gives 64 characters.
std::string hmac_hex(const std::string& key, const std::string& msg) {
  unsigned char out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  std::string hex;
  // Two hex digits and the terminating NUL that snprintf writes. The zero in %02x matters: byte
  // 0x0a must print as "0a", or the text would come out short.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

class RoutesTest : public ::testing::Test {
 protected:
  // Must stay above the two secrets, which are made by calling it: members are initialised in
  // declaration order. GoogleTest builds a new fixture for each test, so a revoke in one test
  // leaves the clients of the others alone.
  TestEngine engine;
  std::string hub = engine.add_client("hub");
  std::string quodex = engine.add_client("quodex");
};

TEST_F(RoutesTest, PingWithoutProof) {
  HttpReply r = engine.get("/engine/v1/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compared as raw text, so key order and spacing are held fixed too, not just the values.
  EXPECT_EQ(r.body, R"({"api":1,"backend":"http://127.0.0.1:9","engine":"tessivar","version":"0.1.32"})");
}

TEST_F(RoutesTest, PingProofOnlyForAGoodNonceAndKnownApp) {
  const std::string n16(16, 'a'), n128(128, 'Z');
  struct Case {
    std::string query;
    // Empty means the reply must carry no proof at all.
    std::optional<std::string> nonce;  // the nonce proved, when a proof is due
  };
  // Nonce lengths 16 and 128 are the inclusive bounds, with 15 and 129 just outside. The dashed
  // nonce has 36 characters, so it is turned down for its dashes and not its length. "Hub" gets no
  // proof because app names are matched by case.
  const Case cases[] = {
      {"app=hub&nonce=" + n16, n16},
      {"app=hub&nonce=" + n128, n128},
      {"nonce=" + n16 + "&app=hub&extra=1", n16},
      {"app=hub&nonce=0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"app=hub&nonce=" + std::string(15, 'a'), {}},
      {"app=hub&nonce=" + std::string(129, 'a'), {}},
      {"app=hub&nonce=01234567-89ab-cdef-0123-456789abcdef", {}},
      {"app=hub&nonce=aaaaaaaaaaaaaaa+b", {}},
      {"app=hub&nonce=aaaaaaaaaaaaaaa%C3%A9", {}},
      {"app=Hub&nonce=" + n16, {}},
      {"app=nobody&nonce=" + n16, {}},
      {"app=hub", {}},
  };
  for (const auto& c : cases) {
    HttpReply r = engine.get("/engine/v1/ping?" + c.query);
    // A bad nonce or an unknown app is no error: the ping still answers 200 and merely leaves the
    // proof out. The assertion stops the test before a non-JSON body could be parsed.
    ASSERT_EQ(r.status, 200) << c.query;
    auto body = nlohmann::json::parse(r.body);
    if (!c.nonce) {
      EXPECT_FALSE(body.contains("proof")) << c.query;
      continue;
    }
    // The key is the hub's secret because every case that is due a proof asks for app=hub. The ""
    // default turns a missing proof into a failed comparison that names the query.
    EXPECT_EQ(body.value("proof", ""), hmac_hex(hub, "tessivar-engine-ping:" + *c.nonce)) << c.query;
    // Keys in order: api, backend, engine, proof, version.
    EXPECT_LT(r.body.find("\"engine\""), r.body.find("\"proof\""));
    // Order is looked up in the raw text, since the parsed object sorts its keys and would hide a
    // wrong order.
    EXPECT_LT(r.body.find("\"proof\""), r.body.find("\"version\""));
  }
}

TEST_F(RoutesTest, PingRefusesARepeatedParameter) {
  HttpReply r = engine.get("/engine/v1/ping?app=hub&app=hub&nonce=aaaaaaaaaaaaaaaa");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // Unlike a bad nonce, a repeated parameter fails the whole request, and the answer is plain text
  // instead of the JSON error object other refusals use.
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `app`");
}

TEST_F(RoutesTest, ClientsListIsHubOnlyAndHasNoSecrets) {
  HttpReply r = engine.get("/engine/v1/clients", hub);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("tsv-cli-"), std::string::npos);
  auto body = nlohmann::json::parse(r.body);
  // An assertion, because the lines below index both entries.
  ASSERT_EQ(body["clients"].size(), 2u);
  EXPECT_EQ(body["clients"][0]["app"], "hub");
  EXPECT_EQ(body["clients"][1]["app"], "quodex");
  EXPECT_TRUE(body["clients"][0]["createdAt"].is_number_unsigned());
  // Written as text by the route: the compact print of what it holds.
  EXPECT_EQ(r.body, body.dump());
  // The two members are app and createdAt, so a field added to an entry fails here.
  EXPECT_EQ(body["clients"][0].size(), 2u);

  HttpReply refused = engine.get("/engine/v1/clients", quodex);
  // The secret is valid but belongs to another app, hence 403; an unknown secret gets 401.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":{"code":"hub_only","message":"Only Tessivar Hub can do this."}})");
}

TEST_F(RoutesTest, RevokeThenTheSecretIsRefused) {
  // `app` is the client to revoke, `secret` the one who asks. The name goes into the path
  // unescaped, which lets the last call below send a raw percent escape.
  auto del = [&](const std::string& app, const std::string& secret) {
    return engine.call({"DELETE", "/engine/v1/clients/" + app, secret, {}, {}, {}});
  };
  // An app other than the Hub may not revoke even itself.
  EXPECT_EQ(del("quodex", quodex).status, 403);
  EXPECT_EQ(engine.get("/engine/v1/status", quodex).status, 200) << "a refused revoke changes nothing";

  EXPECT_EQ(del("hub", hub).body,
            R"({"error":{"code":"cannot_revoke_hub","message":"The Hub cannot revoke itself."}})");
  // "Hub" is not "hub": it passes the self-revoke check, matches no client and so revokes nothing.
  EXPECT_EQ(del("Hub", hub).body, R"({"revoked":false})");
  EXPECT_EQ(del("quodex", hub).body, R"({"revoked":true})");
  // The same call answered 200 above; after the revoke the secret is no longer recognised.
  EXPECT_EQ(engine.get("/engine/v1/status", quodex).status, 401);
  // Revoking twice is no failure, it only reports that nothing was removed.
  EXPECT_EQ(del("quodex", hub).body, R"({"revoked":false})");
  // %FF decodes to a byte that is not valid UTF-8, so the path is refused before any lookup could
  // answer false.
  EXPECT_EQ(del("%FF", hub).status, 400);
}

TEST_F(RoutesTest, Status) {
  HttpReply r = engine.get("/engine/v1/status", quodex);
  ASSERT_EQ(r.status, 200);
  auto s = nlohmann::json::parse(r.body);
  EXPECT_EQ(s["api"], 1);
  EXPECT_EQ(s["caller"], "quodex");
  // The status request itself is under way here and is not counted.
  EXPECT_EQ(s["connections"], 0);
  EXPECT_EQ(s["heldForApps"], false);
  EXPECT_EQ(s["idleExitSecs"], 120);
  EXPECT_EQ(s["jobs"], 0);
  EXPECT_EQ(s["openApps"], 0);
  // The engine runs inside the test process, so the two pids are the same.
  EXPECT_EQ(s["pid"], ::getpid());
  EXPECT_EQ(s["pulls"], nlohmann::json::array());
  EXPECT_EQ(s["startedAt"], 1'700'000'000'000);
  EXPECT_EQ(s["version"], "0.1.32");
  EXPECT_EQ(s["runtime"]["installed"], false);
  EXPECT_EQ(s["runtime"]["installing"], false);
  EXPECT_EQ(s["runtime"]["port"], ollama::port());
  // Only the type is checked, as the test does not fix the value.
  EXPECT_TRUE(s["runtime"]["running"].is_boolean());
  EXPECT_EQ(s["runtime"]["version"], "v0.35.1");
  // Keys come sorted, the runtime object included.
  EXPECT_LT(r.body.find("\"pulls\""), r.body.find("\"runtime\""));
  EXPECT_LT(r.body.find("\"runtime\""), r.body.find("\"startedAt\""));
  // The route writes its text itself: exactly the compact print of what it
  // holds, with no member more.
  EXPECT_EQ(r.body, s.dump());
  // The eleven members checked above plus the runtime object make twelve.
  EXPECT_EQ(s.size(), 12u);
  EXPECT_EQ(s["runtime"].size(), 5u);
}

// The runtime's port as it is reached, not the fixed one it is built with.
TEST_F(RoutesTest, StatusNamesTheRuntimePortInUse) {
  std::uint16_t port = claim_free_port();
  // Set after the fixture has built its engine, so the reply can only match if the port is looked
  // up later than construction.
  ScopedEnv moved("TESSIVAR_TEST_PORT_RUNTIME", std::to_string(port));
  auto s = nlohmann::json::parse(engine.get("/engine/v1/status", quodex).body);
  EXPECT_EQ(s["runtime"]["port"], port);
  // Guards the check above: if the free port were the fixed one, equality would prove nothing.
  EXPECT_NE(port, ollama::kPort);
}

TEST(StatusStay, IdleExitIsNullWithoutALimit) {
  // Builds its own engine, since the fixture's has a limit of 120 seconds.
  TestEngine engine{TestEngineOptions{std::nullopt, {}}};
  auto secret = engine.add_client("hub");
  auto s = nlohmann::json::parse(engine.get("/engine/v1/status", secret).body);
  EXPECT_TRUE(s["idleExitSecs"].is_null());
}

TEST_F(RoutesTest, ShutdownIsHubOnlyAndSignalsOnce) {
  HttpReply refused = engine.call({"POST", "/engine/v1/shutdown", quodex, {}, {}, {}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":{"code":"hub_only","message":"Only Tessivar Hub can do this."}})");
  // The second round must get the same answer as the first: asking an engine that is already
  // stopping is not an error.
  for (int i = 0; i < 2; ++i) {
    HttpReply ok = engine.call({"POST", "/engine/v1/shutdown", hub, {}, "ignored", {}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"stopping":true})");
  }
}

TEST_F(RoutesTest, ShutdownBodyWithinTheDefaultLimit) {
  // The route reads no body, but the path's limit still applies.
  EXPECT_EQ(engine.call({"POST", "/engine/v1/shutdown", quodex, {}, std::string(2'097'152, 'x'), {}}).status, 403);
  // The limit is 2 × 1024 × 1024 = 2,097,152 bytes, inclusive; one byte more gives 413. Using
  // quodex keeps the engine from being stopped and shows the order: size is checked before the
  // caller, or this would be 403 as well.
  EXPECT_EQ(engine.call({"POST", "/engine/v1/shutdown", quodex, {}, std::string(2'097'153, 'x'), {}}).status, 413);
}

}  // namespace
}  // namespace tessivar::testing
