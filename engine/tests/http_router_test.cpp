// The router and the server's request handling: pattern precedence, rest and
// decoded parameters, HEAD, 404/405 with Allow, body limits at the edge, and
// Expect: 100-continue.
#include "api/http/router.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

namespace tessivar::testing {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

// Echoes which pattern answered and its parameters.
auto echo(std::string name) {
  // The body of a coroutine lambda reads its captures through the closure object, not from a copy
  // in the coroutine's frame. So the closure has to outlive the run of the coroutine it starts.
  return [name](AppState&, const Caller&, Request& req) -> asio::awaitable<Reply> {
    std::string out = name;
    // Values appear as the router stored them, after decoding: `/t/models/a%20b` comes back as
    // `model id=a b`. A route without parameters answers with its bare name.
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    co_return api::text_reply(200, out);
  };
}

// Answers with the byte count, so a limit test sees that the whole body arrived without comparing
// megabytes: sixteen `x` give `16`.
auto body_size() {
  return [](AppState&, const Caller&, Request& req) -> asio::awaitable<Reply> {
    co_return api::text_reply(200, std::to_string(req.body.size()));
  };
}

struct EnabledBody {
  bool enabled = false;
};
// The pointer only selects this overload by type and is not read. The default of `enabled` does
// not make the field optional: `{}` is refused with 422.
constexpr auto json_shape(const EnabledBody*) {
  return json::record<EnabledBody>("EnabledBody", json::field("enabled", &EnabledBody::enabled));
}

asio::awaitable<Reply> post_enabled(AppState&, const Caller&, Request& req) {
  // On failure the error is already a finished reply, status and text included, so the handler
  // just passes it on. The refusals that JsonBodyRefusals expects come from this helper.
  auto body = api::json_body<EnabledBody>(req);
  if (!body) co_return std::move(body).error();
  co_return api::text_reply(200, body->enabled ? "on" : "off");
}

asio::awaitable<Reply> post_maybe(AppState&, const Caller&, Request& req) {
  auto body = api::optional_json_body<EnabledBody>(req);
  if (!body) co_return std::move(body).error();
  // Two layers: `body` holds a value or an error, and that value may itself be empty when no body
  // was sent. Emptiness must be tested before `(*body)->enabled`, which would otherwise
  // dereference nothing.
  co_return api::text_reply(200, !*body ? "none" : (*body)->enabled ? "on" : "off");
}

// Atomic because handlers run on the engine's threads while the test polls. It is not reset
// between tests, so each test compares it with a value taken beforehand.
std::atomic<int> g_slow_ended{0};

asio::awaitable<Reply> get_slow(AppState&, const Caller&, Request&) {
  // Its destructor runs however the coroutine ends, by returning, by an exception or by its frame
  // being destroyed, so the counter also sees handlers that send no reply.
  struct Mark {
    ~Mark() { ++g_slow_ended; }
  } mark;
  // Thirty seconds is far longer than the tests watch the counter, so an end seen there cannot
  // come from the timer running out.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
  // A cancelled wait throws here, which skips the reply and unwinds through `mark`.
  co_await t.async_wait(asio::use_awaitable);
  co_return api::text_reply(200, "late");
}

// Counts the runs of the guarded routes: a refused caller never gets here.
std::atomic<int> g_guarded_runs{0};

// Replying with `caller.app` shows which client the secret was resolved to, not merely that
// someone was let in.
asio::awaitable<Reply> get_guarded(AppState&, const Caller& caller, Request&) {
  ++g_guarded_runs;
  co_return api::text_reply(200, caller.app);
}

// Taking the body as a fourth parameter leaves the parsing to the router: a malformed one is
// answered before this runs, so there is no error branch here.
asio::awaitable<Reply> post_guarded(AppState&, const Caller& caller, Request&, EnabledBody body) {
  ++g_guarded_runs;
  co_return api::text_reply(200, caller.app + (body.enabled ? " on" : " off"));
}

// Any JSON value, as the body reader parsed it.
asio::awaitable<Reply> post_value(AppState&, const Caller& caller, Request&, nlohmann::json body) {
  ++g_guarded_runs;
  // `nlohmann::json` keeps object keys sorted, so the text can differ from what was sent:
  // `{"b":1,"a":2,"b":[3]}` is written back as `{"a":2,"b":[3]}`.
  co_return api::text_reply(200, caller.app + " " + json::write_compact(body));
}

void test_routes(api::Router& r) {
  r.get("/t/slow", get_slow).cancel_on_disconnect();
  r.post("/t/enabled", post_enabled);
  r.post("/t/maybe", post_maybe);
  // Overlaps with `{id}` below, and the literal wins. The path picks the pattern before the method
  // is looked at: PUT on `/t/models/pull` lists only `GET,HEAD`, without the DELETE that `{id}`
  // has.
  r.get("/t/models/pull", echo("pull"));
  r.get("/t/models/{id}", echo("model"));
  r.del("/t/models/{id}", echo("delete-model"));
  r.get("/t/things", echo("get"));
  r.put("/t/things", echo("put"));
  r.del("/t/things", echo("delete"));
  // The rest parameter takes the remaining path, slashes included, but needs at least one
  // character: `/t/pass/` is a 404.
  r.post("/t/v1/{*path}", echo("proxy"));
  r.get("/t/chats/{id:i64}", echo("chat"));
  r.get("/t/versions/{version:u32}", echo("version"));
  r.any("/t/pass/{*path}", echo("pass"));
  // The same handler with and without a limit of its own: 16 bytes here, the server's default of
  // 2,097,152 on the next route.
  r.put("/t/small", body_size()).body_limit(16);
  r.put("/t/default", body_size());
  // Options belong to one method's route, not to the path.
  r.put("/t/limited", body_size()).body_limit(16);
  r.post("/t/limited", body_size());
  // Both methods share one handler and differ only in the option, so a difference in how they end
  // can only come from the route.
  r.get("/t/slow-or-quick", get_slow).cancel_on_disconnect();
  r.post("/t/slow-or-quick", get_slow);
  r.post("/t/hub", post_guarded).access(api::hub_only());
  // The text replaces the rule's default message; the error code stays `hub_only`.
  r.get("/t/hub", get_guarded).access(api::hub_only("Change this in Tessivar Hub."));
  r.get("/t/darovo", get_guarded).access(api::darovo_or_hub());
  r.post("/t/value", post_value).body_limit(32).access(api::darovo_or_hub());
}

// GoogleTest builds a new fixture for each test, so every test has its own engine and its own
// client.
class RouterTest : public ::testing::Test {
 protected:
  TestEngine engine{TestEngineOptions{120, test_routes}};
  // Must stay declared after `engine`: members are initialized in order, and this one calls into
  // it.
  std::string secret = engine.add_client("quodex");

  // For requests with a valid secret and no extra headers. Tests that need a content type, another
  // client or raw framing build their own RequestSpec.
  HttpReply go(std::string method, std::string target, std::string body = {}) {
    return engine.call({std::move(method), std::move(target), secret, {}, std::move(body), {}});
  }
};

TEST_F(RouterTest, Matching) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // A known path with the wrong method is 405, an unknown one 404, both with an empty body. In a
  // path `+` is a plain character, not a space. The number rows sit on the edges of the types:
  // 9223372036854775807 is the largest i64, 4294967295 the largest u32. The unsigned type drops
  // one leading plus but keeps zeros, so `%2B007` arrives as `007`; the signed type refuses a
  // plus.
  const Case cases[] = {
      {"GET", "/t/models/pull", 200, "pull"},
      {"GET", "/t/models/llama3", 200, "model id=llama3"},
      {"GET", "/t/models/a%20b", 200, "model id=a b"},
      {"GET", "/t/models/a+b", 200, "model id=a+b"},
      {"GET", "/t/models/x?q=1", 200, "model id=x"},
      {"GET", "/t/models/", 404, ""},
      {"GET", "/t/models", 404, ""},
      {"GET", "/t/models/x/", 404, ""},
      {"GET", "/T/models/x", 404, ""},
      {"POST", "/t/v1/chat/completions", 200, "proxy path=chat/completions"},
      {"GET", "/t/v1/models", 405, ""},
      {"PATCH", "/t/pass/api/tags", 200, "pass path=api/tags"},
      {"DELETE", "/t/pass/x", 200, "pass path=x"},
      {"GET", "/t/pass/", 404, ""},
      {"GET", "/t/pass", 404, ""},
      {"GET", "/t/models/%FF", 400, "Invalid URL: path parameter is not valid UTF-8"},
      // Typed parameters hold the whole number, decoded, within the type.
      {"GET", "/t/chats/-9223372036854775808", 200, "chat id=-9223372036854775808"},
      {"GET", "/t/chats/%2D5", 200, "chat id=-5"},
      {"GET", "/t/chats/9223372036854775808", 400,
       "Invalid URL: Cannot parse `9223372036854775808` in `id` as a signed 64-bit integer"},
      {"GET", "/t/chats/+1", 400, "Invalid URL: Cannot parse `+1` in `id` as a signed 64-bit integer"},
      {"GET", "/t/chats/1x", 400, "Invalid URL: Cannot parse `1x` in `id` as a signed 64-bit integer"},
      {"GET", "/t/chats/%20", 400, "Invalid URL: Cannot parse ` ` in `id` as a signed 64-bit integer"},
      {"GET", "/t/versions/4294967295", 200, "version version=4294967295"},
      {"GET", "/t/versions/4294967296", 400,
       "Invalid URL: Cannot parse `4294967296` in `version` as an unsigned 32-bit integer"},
      {"GET", "/t/versions/-1", 400, "Invalid URL: Cannot parse `-1` in `version` as an unsigned 32-bit integer"},
      {"GET", "/t/versions/+7", 200, "version version=7"},
      {"GET", "/t/versions/%2B007", 200, "version version=007"},
      {"GET", "/t/versions/0", 200, "version version=0"},
      {"GET", "/t/versions/+", 400, "Invalid URL: Cannot parse `+` in `version` as an unsigned 32-bit integer"},
      {"GET", "/t/versions/++7", 400, "Invalid URL: Cannot parse `++7` in `version` as an unsigned 32-bit integer"},
      {"GET", "/t/versions/+-7", 400, "Invalid URL: Cannot parse `+-7` in `version` as an unsigned 32-bit integer"},
      {"GET", "/t/versions/7.0", 400, "Invalid URL: Cannot parse `7.0` in `version` as an unsigned 32-bit integer"},
      {"GET", "/t/versions/abc", 400, "Invalid URL: Cannot parse `abc` in `version` as an unsigned 32-bit integer"},
  };
  for (const auto& c : cases) {
    HttpReply r = go(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, MethodNotAllowedListsMethodsInOrder) {
  struct Case {
    std::string method, target, allow;
  };
  // The header is compared as exact text: no spaces, and HEAD right after GET although no route
  // registers it. A path with only POST has no HEAD either. The `/engine/v1` rows check the
  // engine's own routes.
  const Case cases[] = {
      {"POST", "/t/things", "GET,HEAD,PUT,DELETE"}, {"PATCH", "/t/things", "GET,HEAD,PUT,DELETE"},
      {"PUT", "/t/models/pull", "GET,HEAD"},        {"POST", "/t/models/x", "GET,HEAD,DELETE"},
      {"DELETE", "/engine/v1/status", "GET,HEAD"},  {"GET", "/engine/v1/shutdown", "POST"},
  };
  for (const auto& c : cases) {
    HttpReply r = go(c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.target;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
  HttpReply get = go("GET", "/t/things");
  HttpReply head = go("HEAD", "/t/things");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  // HEAD announces the length GET would have sent, here 3 for `get`, though no body follows.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  // The connection stays usable: nothing but the headers was sent.
  Connection c(engine.port());
  c.send(render({"HEAD", "/engine/v1/status", secret, {}, {}, {}}, engine.port()));
  c.send(render({"GET", "/t/things", secret, {}, {}, {}}, engine.port()));
  // The flag tells the reader that no body follows despite the announced length. Both requests are
  // already sent, so a stray body byte from the first would end up in front of the second reply.
  auto first = c.read_reply(true);
  auto second = c.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->body, "get");
}

TEST_F(RouterTest, BodyLimitsAtTheEdge) {
  // The limit is inclusive: 16 bytes pass, 17 do not.
  EXPECT_EQ(go("PUT", "/t/small", std::string(16, 'x')).body, "16");
  HttpReply over = go("PUT", "/t/small", std::string(17, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");

  // 2,097,152 is 2 * 1024 * 1024; the next line sends one byte more.
  EXPECT_EQ(go("PUT", "/t/default", std::string(2'097'152, 'x')).body, "2097152");
  EXPECT_EQ(go("PUT", "/t/default", std::string(2'097'153, 'x')).status, 413);
}

TEST_F(RouterTest, ChunkedBodyOverTheLimitIsRefused) {
  // Chunk sizes are hexadecimal: `a` is 10 bytes, and 7 more make 17, one over the limit. No
  // length is declared, so the excess shows only while the chunks are read.
  RequestSpec spec{
      "PUT", "/t/small", secret, {{"Transfer-Encoding", "chunked"}}, "a\r\n0123456789\r\n7\r\n0123456\r\n0\r\n\r\n",
      {}};
  EXPECT_EQ(engine.call(spec).status, 413);
  // 10 + 6 = 16 passes: only the data counts, not the size lines and line breaks around it.
  spec.body = "a\r\n0123456789\r\n6\r\n012345\r\n0\r\n\r\n";
  EXPECT_EQ(engine.call(spec).body, "16");
}

TEST_F(RouterTest, ExpectContinueAfterTheChecksPass) {
  // Accepted: 100 first, then the body, then the answer.
  Connection c(engine.port());
  // The length is set by hand and the body left empty, so only the head goes out, as from a client
  // that waits for permission.
  c.send(render({"PUT", "/t/small", secret, {{"Expect", "100-continue"}, {"Content-Length", "4"}}, {}, {}},
                engine.port()));
  auto cont = c.read_reply();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.send("abcd");
  auto done = c.read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "4");

  // Refused by the guard or the limit: the final answer, never a 100.
  Connection d(engine.port());
  // Four bytes would fit the limit, so only the secret can be the reason for the refusal.
  d.send(render({"PUT", "/t/small", "wrong", {{"Expect", "100-continue"}, {"Content-Length", "4"}}, {}, {}},
                engine.port()));
  auto refused = d.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  Connection e(engine.port());
  e.send(render({"PUT", "/t/small", secret, {{"Expect", "100-continue"}, {"Content-Length", "17"}}, {}, {}},
                engine.port()));
  auto big = e.read_reply();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(RouterTest, JsonBodyRefusals) {
  // No type means the header is not sent at all, which is not the same as sending it empty.
  auto post = [&](std::string target, std::optional<std::string> type, std::string body) {
    RequestSpec spec{"POST", std::move(target), secret, {}, std::move(body), {}};
    if (type) spec.headers.emplace_back("Content-Type", *type);
    return engine.call(spec);
  };
  struct Case {
    std::optional<std::string> type;
    std::string body;
    int status;
    std::string text;  // the reply starts with it
  };
  // The statuses follow the stages of reading: 415 for the content type, whatever the body holds;
  // 400 for text that is not JSON; 422 for JSON that does not fit the record, as with a missing
  // field, a wrong type or a repeated key. Unknown keys are ignored, and an array fills the fields
  // by position.
  const Case cases[] = {
      {"application/json", R"({"enabled":true})", 200, "on"},
      {"application/json; charset=utf-8", R"({"enabled":false,"extra":1})", 200, "off"},
      {"Application/JSON", R"([true])", 200, "on"},
      {"application/merge-patch+json", R"({"enabled":true})", 200, "on"},
      {"text/plain", R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {std::nullopt, R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/+json", R"({"enabled":true})", 415, "Expected"},
      {"text/x+json", R"({"enabled":true})", 415, "Expected"},
      {"application/json", R"({"enabled":true}x)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{}", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"enabled":"yes"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"enabled":true,"enabled":false})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    HttpReply r = post("/t/enabled", c.type, c.body);
    EXPECT_EQ(r.status, c.status) << c.type.value_or("(none)") << " " << c.body << " -> " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    if (c.status != 200) { EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8"); }
  }
  // Without a content type an empty body counts as absent. With one it is parsed, and empty text
  // is not JSON.
  EXPECT_EQ(post("/t/maybe", std::nullopt, "").body, "none");
  EXPECT_EQ(post("/t/maybe", "application/json", "").status, 400);
  EXPECT_EQ(post("/t/maybe", "application/json", R"({"enabled":true})").body, "on");
}

TEST_F(RouterTest, ClientThatLeavesCancelsItsHandler) {
  int before = g_slow_ended.load();
  {
    Connection c(engine.port());
    c.send(render({"GET", "/t/slow", secret, {}, {}, {}}, engine.port()));
    // Gives the handler time to start: if the client left earlier, there might be no `Mark` yet to
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_slow_ended.load(), before) << "still waiting while the client is there";
  }
  // Polls for at most 200 * 10 ms, about two seconds, and stops as soon as the count moves.
  for (int i = 0; i < 200 && g_slow_ended.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_slow_ended.load(), before + 1);
}

TEST_F(RouterTest, OptionsApplyToTheirOwnRouteOnly) {
  EXPECT_EQ(go("PUT", "/t/limited", std::string(17, 'x')).status, 413);
  EXPECT_EQ(go("POST", "/t/limited", std::string(17, 'x')).body, "17");

  // The POST of the same path is not watched: its handler runs on after the
  // client leaves, and the GET's is cancelled.
  int before = g_slow_ended.load();
  {
    Connection c(engine.port());
    c.send(render({"POST", "/t/slow-or-quick", secret, {}, {}, {}}, engine.port()));
    Connection d(engine.port());
    d.send(render({"GET", "/t/slow-or-quick", secret, {}, {}, {}}, engine.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 200 && g_slow_ended.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop ends at the first handler to finish. This extra wait lets a POST that was wrongly
  // cancelled as well show up as `before + 2`.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_slow_ended.load(), before + 1);
}

TEST_F(RouterTest, AccessRulesRefuseBeforeTheHandler) {
  const std::string hub = engine.add_client("hub");
  const std::string darovo = engine.add_client("darovo");
  constexpr const char* kHubOnly = R"({"error":{"code":"hub_only","message":"Only Tessivar Hub can do this."}})";
  struct Case {
    // A reference, so the strings it names must outlive the table: two are locals above, the third
    // is the fixture's `quodex` secret.
    const std::string& secret;
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // An empty `reply` means the text is not compared, only the status and the run count.
  const Case cases[] = {
      {hub, "POST", "/t/hub", R"({"enabled":true})", 200, "hub on"},
      {secret, "POST", "/t/hub", R"({"enabled":true})", 403, kHubOnly},
      {darovo, "POST", "/t/hub", R"({"enabled":true})", 403, kHubOnly},
      // The body is read first, as when the handlers asked the rule.
      {secret, "POST", "/t/hub", R"({"enabled":1})", 422, ""},
      {hub, "GET", "/t/hub", "", 200, "hub"},
      {secret, "GET", "/t/hub", "", 403, R"({"error":{"code":"hub_only","message":"Change this in Tessivar Hub."}})"},
      {hub, "GET", "/t/darovo", "", 200, "hub"},
      {darovo, "GET", "/t/darovo", "", 200, "darovo"},
      {secret, "GET", "/t/darovo", "", 403,
       R"({"error":{"code":"darovo_only","message":"Only Tessivar Darovo and the Hub can do this."}})"},
      // A free JSON value: any value reads, a repeated key keeps its last
      // value, and a body that is no JSON is refused before the rule.
      {darovo, "POST", "/t/value", R"({"b":1,"a":2,"b":[3]})", 200, R"(darovo {"a":2,"b":[3]})"},
      {hub, "POST", "/t/value", "null", 200, "hub null"},
      {hub, "POST", "/t/value", R"([1,"x"])", 200, R"(hub [1,"x"])"},
      {secret, "POST", "/t/value", R"({"a":1})", 403,
       R"({"error":{"code":"darovo_only","message":"Only Tessivar Darovo and the Hub can do this."}})"},
      {secret, "POST", "/t/value", R"({"a":)", 400, ""},
      {secret, "POST", "/t/value", std::string(33, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    int before = g_guarded_runs.load();
    RequestSpec spec{c.method, c.target, c.secret, {}, c.body, {}};
    // The typed bodies need the content type, or the answer would be 415 before the case is
    // reached.
    if (!c.body.empty()) spec.headers.emplace_back("Content-Type", "application/json");
    HttpReply r = engine.call(spec);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
    // Proves that a refusal came before the handler: the count grows by one for a 200 and stays
    // put for 403, 422, 400 and 413.
    EXPECT_EQ(g_guarded_runs.load(), before + (c.status == 200 ? 1 : 0)) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, KeepAliveServesSeveralRequests) {
  Connection c(engine.port());
  for (int i = 0; i < 3; ++i) {
    // Each round works only if the one before consumed exactly its three body bytes; leftovers
    // would be read as the start of the next request.
    c.send(render({"PUT", "/t/small", secret, {}, "abc", {}}, engine.port()));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "3");
  }
}

}  // namespace
}  // namespace tessivar::testing
