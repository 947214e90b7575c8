// The gateway's request front (Host, origin, CORS, preflight, routes), its
// error body, the per-app origin rule, the gate of a current registry, and
// the registry's reply form, token hash and random codes.
#include "gateway/front.hpp"

#include "gateway/codes.hpp"
#include "gateway/registry.hpp"
#include "gateway/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace tessivar::gateway {
namespace {

// Checks what the gateway answers at its front, mostly by passing hand-built requests to dispatch
// and reading the status, headers and body of the reply. The fixture's store has neither a
// directory nor a publisher and holds one web app with one listed origin. The later tests need no
// store and call the error builders, the origin and registry checks, the registry writer and the
// code helpers directly. Several bodies are compared byte for byte, so a change of wording or key
// order shows up here.
constexpr std::uint16_t kFrontPort = 48488;
// This address and the port above are also spelled out in the hosts and texts expected below, so
// they change together.
constexpr const char* kDocs = "https://portal.test/apps";

RegistryApp front_app(std::string client_id, std::string type, std::vector<std::string> origins) {
  RegistryApp a;
  a.client_id = std::move(client_id);
  a.name = "Writer";
  a.type = std::move(type);
  a.origins = std::move(origins);
  a.access = "public";
  return a;
}

Registry front_registry(std::string user, std::int64_t expires_at) {
  Registry r;
  r.v = 1;
  r.user_id = std::move(user);
  r.expires_at = expires_at;
  r.apps = {front_app("app-1", "web", {"https://app.test"})};
  return r;
}

api::Request front_request(api::Method method, std::string path, std::vector<api::Header> headers) {
  api::Request req;
  req.method = method;
  req.path = std::move(path);
  req.target = req.path;
  req.headers = std::move(headers);
  return req;
}

nlohmann::json error_of(const api::Reply& reply) { return nlohmann::json::parse(reply.body).at("error"); }

class GatewayFront : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expiry 0 and no user set here: current_registry would refuse this state, yet the tests below
    // expect its origin to be echoed, so the CORS answer must not depend on a current registry.
    store_.with([](GatewayRecord& r) { r.registry = front_registry("user-1", 0); });
  }
  api::Reply send(api::Method method, std::string path, std::vector<api::Header> headers) {
    return dispatch(store_, kFrontPort, front_request(method, std::move(path), std::move(headers)), kDocs);
  }

  GatewayStore store_{std::nullopt, nullptr};
};

// The name is matched without regard to case, while the port must be present and exact: 4848 is
// only a prefix of 48488 and is refused. The IPv6 loopback is refused as well, and so is a missing
// Host.
TEST_F(GatewayFront, HostMustBeTheLoopbackNameWithThePort) {
  struct Case {
    std::optional<std::string> host;
    bool passes;
  };
  // The last host is the fifteen good characters with one control byte after them, sixteen in all,
  // so a check that stopped at the port's digits would let it through.
  const Case cases[] = {
      {"127.0.0.1:48488", true}, {"LOCALHOST:48488", true}, {"localhost:48488", true},
      {"127.0.0.1", false},      {"[::1]:48488", false},    {std::nullopt, false},
      {":48488", false},         {"127.0.0.1:4848", false}, {std::string("127.0.0.1:48488\x01", 16), false},
  };
  for (const Case& c : cases) {
    // A listed origin goes with every host, so the missing allow header further down shows that
    // the host check comes before CORS.
    std::vector<api::Header> headers = {{"origin", "https://app.test"}};
    if (c.host) headers.push_back({"host", *c.host});
    api::Reply reply = send(api::Method::Get, "/", headers);
    SCOPED_TRACE(c.host.value_or("(none)"));
    if (c.passes) {
      EXPECT_EQ(reply.status, 200);
      continue;
    }
    EXPECT_EQ(reply.status, 421);
    EXPECT_EQ(error_of(reply)["code"], "invalid_host");
    EXPECT_EQ(error_of(reply)["message"], "Use http://127.0.0.1:48488 to reach Tessivar.");
    EXPECT_EQ(error_of(reply)["type"], "invalid_request_error");
    EXPECT_EQ(reply.header("access-control-allow-origin"), nullptr);
  }
}

// Trailing slashes are cut before the comparison, so the listed origin with three of them is
// echoed in its clean form, and a lone slash becomes empty and matches nothing. Browsers send null
// for an opaque origin; it counts as one more unlisted name.
TEST_F(GatewayFront, OriginIsCleanedAndEchoedOnlyWhenTheRegistryListsIt) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> echoed;
  };
  const Case cases[] = {
      {"https://app.test", "https://app.test"},
      {"https://app.test///", "https://app.test"},
      {"https://APP.test", std::nullopt},  // compared byte for byte
      {"null", std::nullopt},
      {"/", std::nullopt},
      {"https://other.test", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    std::vector<api::Header> headers = {{"host", "127.0.0.1:48488"}};
    if (c.origin) headers.push_back({"origin", *c.origin});
    // No route has this path, so the 404 shows that error replies carry the CORS header too;
    // without it a browser would hide the error from the app's script.
    api::Request req = front_request(api::Method::Post, "/nothing", headers);
    Front f = front(store_, kFrontPort, req);
    EXPECT_EQ(f.cors, c.echoed);
    api::Reply reply = dispatch(store_, kFrontPort, req, kDocs);
    EXPECT_EQ(reply.status, 404);
    const std::string* allow = reply.header("access-control-allow-origin");
    if (!c.echoed) {
      EXPECT_EQ(allow, nullptr);
      continue;
    }
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(*allow, *c.echoed);
    // Vary keeps a cache from handing a reply made for one origin to another.
    EXPECT_EQ(*reply.header("vary"), "Origin");
  }
}

TEST_F(GatewayFront, PreflightAnswersOnlyAListedOrigin) {
  api::Reply listed =
      send(api::Method::Options, "/v1/models", {{"host", "127.0.0.1:48488"}, {"origin", "https://app.test/"}});
  EXPECT_EQ(listed.status, 204);
  EXPECT_TRUE(listed.body.empty());
  EXPECT_EQ(*listed.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(*listed.header("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(*listed.header("access-control-max-age"), "600");
  EXPECT_EQ(*listed.header("access-control-allow-origin"), "https://app.test");

  api::Reply unlisted =
      send(api::Method::Options, "/v1/models", {{"host", "127.0.0.1:48488"}, {"origin", "https://x.test"}});
  EXPECT_EQ(unlisted.status, 403);
  EXPECT_TRUE(unlisted.body.empty());
  EXPECT_EQ(unlisted.header("access-control-allow-origin"), nullptr);

  // Without a registry no origin is listed, so the one that just got 204 is refused. Each test
  // builds its own store, so the reset stays here.
  store_.with([](GatewayRecord& r) { r.registry.reset(); });
  EXPECT_EQ(send(api::Method::Options, "/", {{"host", "127.0.0.1:48488"}, {"origin", "https://app.test"}}).status, 403);
}

TEST_F(GatewayFront, RoutesAreExactAndOnlyGetAndPost) {
  api::Reply root = send(api::Method::Get, "/", {{"host", "localhost:48488"}});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, R"({"docs":"https://portal.test/apps","name":"Tessivar local API"})");

  struct Case {
    api::Method method;
    const char* path;
  };
  // A trailing or doubled slash makes a different path, and a wrong method gives the same 404 as
  // an unknown path, not 405.
  const Case cases[] = {{api::Method::Get, "/v1/models/"}, {api::Method::Put, "/v1/chat/completions"},
                        {api::Method::Head, "/"},          {api::Method::Delete, "/"},
                        {api::Method::Post, "/"},          {api::Method::Get, "//"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    api::Reply reply = send(c.method, c.path, {{"host", "127.0.0.1:48488"}});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body,
              R"({"error":{"code":"not_found","message":"Tessivar offers only /v1/models, /v1/chat/completions and )"
              R"(/v1/images/generations.","type":"not_found_error"}})");
  }
}

TEST(GatewayApiError, TypeFollowsTheStatus) {
  // A refusal of the request itself tells clients a retry cannot change it;
  // a rate limit or a failure of the moment may pass on a retry.
  const struct {
    std::uint16_t status;
    const char* type;
    bool final;
  } cases[] = {{400, "invalid_request_error", true},
               {401, "authentication_error", true},
               {403, "permission_error", true},
               {404, "not_found_error", true},
               {413, "invalid_request_error", true},
               {421, "invalid_request_error", true},
               {429, "rate_limit_error", false},
               {499, "invalid_request_error", true},
               {500, "api_error", false},
               {503, "api_error", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string body = std::string(R"({"error":{"code":"c","message":"m","type":")") + c.type + "\"}}";
    api::Reply reply = api_error(c.status, "c", "m");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(*reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, body);
    const std::string* retry = reply.header("x-should-retry");
    // The header is either false or absent, never true. Of the 4xx statuses listed, 429 alone
    // leaves it out, because waiting may help.
    EXPECT_EQ(retry ? *retry : "(none)", c.final ? "false" : "(none)");
    // An answer no retry changes says so whatever its status, same body.
    api::Reply final = final_error(c.status, "c", "m");
    EXPECT_EQ(final.status, c.status);
    EXPECT_EQ(final.body, body);
    ASSERT_NE(final.header("x-should-retry"), nullptr);
    EXPECT_EQ(*final.header("x-should-retry"), "false");
  }
  api::Reply big = too_large_error();
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(error_of(big)["code"], "request_too_large");
  EXPECT_EQ(error_of(big)["message"], "The request body is too large.");
}

// An empty result means the origin passes; a value is the refusal to send. Without an origin a web
// app is refused and a desktop app passes, but an origin that is sent and not listed is refused
// even for desktop.
TEST(GatewayCheckOrigin, WebAppsNeedAListedOriginOthersOnlyAMatchingOne) {
  RegistryApp web = front_app("a", "web", {"https://app.test"});
  RegistryApp desktop = front_app("b", "desktop", {"https://app.test"});
  EXPECT_FALSE(check_origin(web, std::string("https://app.test")));
  EXPECT_FALSE(check_origin(desktop, std::nullopt));

  auto wrong = check_origin(desktop, std::string("https://evil.test"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(error_of(*wrong)["message"],
            "https://evil.test is not an allowed origin for Writer. Add it on the app page in your Tessivar account.");
  auto none = check_origin(web, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(error_of(*none)["code"], "origin_not_allowed");
  EXPECT_EQ(error_of(*none)["message"],
            "A web app must call Tessivar from the browser, from one of its allowed origins.");
}

TEST(GatewayFindApp, FirstEntryWithTheSameBytes) {
  // Two entries share the id b, and the result must point at the first inside the vector itself,
  // so the pointer lasts only while the vector keeps its elements in place.
  std::vector<RegistryApp> apps = {front_app("a", "web", {}), front_app("b", "web", {}), front_app("b", "cli", {})};
  EXPECT_EQ(find_app(apps, "b"), &apps[1]);
  EXPECT_EQ(find_app(apps, "B"), nullptr);
  EXPECT_EQ(find_app(apps, "b "), nullptr);
}

TEST(GatewayCurrentRegistry, NeedsTheSignedInUsersUnexpiredRegistry) {
  constexpr std::int64_t kNow = 1'700'000'000'000;
  struct Case {
    std::optional<std::string> user;
    std::optional<Registry> registry;
    const char* code;  // null: passes
  };
  // An expiry equal to now still passes and one millisecond less does not. User ids are compared
  // with case, so a registry of U is no registry for u.
  const Case cases[] = {
      {std::nullopt, front_registry("u", kNow), "not_signed_in"},
      {"u", std::nullopt, "registry_unavailable"},
      {"u", front_registry("U", kNow), "registry_unavailable"},
      {"u", front_registry("u", kNow - 1), "registry_expired"},
      {"u", front_registry("u", kNow), nullptr},
  };
  for (const Case& c : cases) {
    GatewayRecord record;
    record.user_id = c.user;
    record.registry = c.registry;
    auto gate = current_registry(record, kNow);
    if (c.code == nullptr) {
      ASSERT_TRUE(gate);
      // The gate points into the record rather than copying the registry, so the record must
      // outlive it.
      EXPECT_EQ(gate->registry, &*record.registry);
      EXPECT_EQ(gate->user_id, "u");
      continue;
    }
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().status, 503);
    EXPECT_EQ(error_of(gate.error())["code"], c.code);
  }
}

TEST(GatewayRegistryForm, CompactInDeclarationOrderWithNulls) {
  Registry r = front_registry("u", 5);
  r.issued_at = 4;
  r.apps[0].purpose = "p";
  r.apps[0].scopes = {"chat"};
  r.apps[0].revision = 2;
  r.apps[0].logo_hash = "h";
  // Unlike the error bodies, the keys here are not sorted. Fields left unset are still written:
  // publisher and maxOutputTokens as null, the limits with their defaults, such as 131072 for
  // maxOutputCeiling.
  EXPECT_EQ(
      write_registry(r),
      R"({"v":1,"userId":"u","issuedAt":4,"expiresAt":5,"limits":{"requestsPerMinute":0,"concurrentChat":0,)"
      R"("concurrentImages":0,"maxTokens":0,"maxOutputCeiling":131072,"maxInputChars":0,"imagesPerRequest":0},)"
      R"("apps":[{"clientId":"app-1","name":"Writer","purpose":"p","type":"web","origins":["https://app.test"],)"
      R"("scopes":["chat"],"access":"public","publisher":null,"revision":2,"maxOutputTokens":null,"logoHash":"h"}]})");
}

TEST(GatewayCodes, TokenHashIsSha256InLowerHex) {
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(token_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GatewayCodes, RandomBytesAreCutFromVersionFourBlocks) {
  // Lengths that are not a multiple of 16 cut the last block short: 40 bytes take two whole blocks
  // and half of a third.
  for (std::size_t n : {0u, 6u, 16u, 40u}) EXPECT_EQ(random_bytes(n).size(), n);
  EXPECT_NE(random_bytes(16), random_bytes(16));
  // Every 16-byte block carries the version and variant bits.
  std::string bytes = random_bytes(48);
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    // In a version 4 UUID the high half of byte 6 is 4 and the top two bits of byte 8 are 10,
    // which leaves 122 random bits in each block of 128.
    EXPECT_EQ(static_cast<unsigned char>(bytes[at + 6]) & 0xf0, 0x40);
    EXPECT_EQ(static_cast<unsigned char>(bytes[at + 8]) & 0xc0, 0x80);
  }
}

}  // namespace
}  // namespace tessivar::gateway
