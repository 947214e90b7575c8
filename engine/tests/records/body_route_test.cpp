// A route that names only its body record: the body is read before the
// handler runs, and what does not read is refused in plain text.
#include "api/http/router.hpp"
#include "records/api/common.hpp"
#include "records/api/library.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessivar::testing {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;
using records::api::EnabledBody;
using records::api::FinishBody;

// Echoes the parsed flag as text, so a 200 reply proves both that the body was read and which
// value it gave.
asio::awaitable<Reply> post_enabled(AppState&, const Caller&, Request&, EnabledBody body) {
  co_return api::text_reply(200, body.enabled ? "on" : "off");
}

// The optional tells two cases apart: with no body to read the handler still runs and says "none",
// while a record without a message gives "no message".
asio::awaitable<Reply> post_finish(AppState&, const Caller&, Request&, std::optional<FinishBody> body) {
  if (!body) co_return api::text_reply(200, "none");
  co_return api::text_reply(200, body->message.value_or("no message"));
}

void body_routes(api::Router& r) {
  r.post("/t/enabled", post_enabled);
  r.post("/t/finish", post_finish);
  // 16 bytes is exactly the length of {"enabled":true}, so the shortest valid "on" body fits and
  // one more byte would not.
  r.post("/t/small", [](AppState&, const Caller&, Request&, EnabledBody b) -> asio::awaitable<Reply> {
     co_return api::text_reply(200, b.enabled ? "on" : "off");
   }).body_limit(16);
}

class BodyRoute : public ::testing::Test {
 protected:
  // The engine must be declared before the secret, because members are built in order and the
  // secret comes from a call on the engine.
  TestEngine engine{TestEngineOptions{120, body_routes}};
  std::string secret = engine.add_client("quodex");

  // A nullopt type sends no Content-Type header at all, which the routes treat differently from a
  // wrong one.
  HttpReply post(const std::string& target, std::optional<std::string> type, std::string body) {
    RequestSpec spec{"POST", target, secret, {}, std::move(body), {}};
    if (type) spec.headers.emplace_back("Content-Type", *type);
    return engine.call(spec);
  }
};

TEST_F(BodyRoute, RefusalsCarryTheReadersExactText) {
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  struct Case {
    std::optional<std::string> type;
    std::string body;
    int status;
    std::string text;
  };
  // A wrong or absent type gives 415, broken JSON 400, and sound JSON that does not fit the record
  // 422. Unknown fields are ignored, and an array fills the fields by position. Columns count from
  // 1 and point at the last byte read: in {"enabled":true}x the stray x is byte 17, and the second
  // "enabled" of the duplicate case ends at byte 25.
  const Case cases[] = {
      {"application/json", R"({"enabled":true,"extra":1})", 200, "on"},
      {"application/json", "[false]", 200, "off"},
      {"application/vnd.tessivar+json", R"({"enabled":true})", 200, "on"},
      {"text/plain", R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {std::nullopt, R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain+json", R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"enabled":true}x)", 400, syntax + "trailing characters at line 1 column 17"},
      {"application/json", R"({"enabled":tru})", 400, syntax + "expected ident at line 1 column 15"},
      {"application/json", "{}", 422, data + "missing field `enabled` at line 1 column 2"},
      {"application/json", R"({"enabled":"yes"})", 422,
       data + "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {"application/json", R"({"enabled":null})", 422,
       data + "invalid type: null, expected a boolean at line 1 column 15"},
      {"application/json", R"({"enabled":true,"enabled":false})", 422,
       data + "duplicate field `enabled` at line 1 column 25"},
      {"application/json", "[]", 422,
       data + "invalid length 0, expected struct EnabledBody with 1 element at line 1 column 2"},
  };
  for (const auto& c : cases) {
    HttpReply r = post("/t/enabled", c.type, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    if (c.status != 200) { EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8"); }
  }
}

// The refused body has 22 bytes. Its extra field is accepted on the unlimited route, so its length
// alone causes the 413, while the 16-byte body sits on the limit and passes.
TEST_F(BodyRoute, SizeLimitComesFirst) {
  HttpReply big = post("/t/small", "application/json", R"({"enabled":true,"x":1})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(post("/t/small", "application/json", R"({"enabled":true})").body, "on");
}

TEST_F(BodyRoute, OptionalBodyRunsWithoutAContentType) {
  EXPECT_EQ(post("/t/finish", std::nullopt, "").body, "none");
  EXPECT_EQ(post("/t/finish", "application/json", R"({"message":"done"})").body, "done");
  // Once the JSON type is sent, an empty body counts as broken JSON and not as an absent one, so
  // the optional does not turn it into "none".
  HttpReply empty = post("/t/finish", "application/json", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace tessivar::testing
