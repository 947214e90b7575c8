/*
 * Pins the JSON-RPC messages written to a server and the way its lines are read. Outgoing messages
 * are built by request and notification around a params value, then written compactly and compared
 * as text. Incoming bytes go through read_line, which tells objects from blank and other lines;
 * classify then sorts an object into a server request, notification, response or ignored message,
 * and answer builds the reply to a request. The expected texts are exact, so a change of member
 * order, spacing or number format fails here.
 */
#include "mcp/wire.hpp"

#include "json/value.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessivar::mcp::wire {
namespace {

using testing::json_of;

TEST(McpWireOut, MessagesComeOutCompactWithSortedMembersAtEveryLevel) {
  struct Case {
    nlohmann::json message;
    std::string_view bytes;
  };
  // An absent cursor gives empty params, while an empty one is still sent as a member. The last id
  // is the largest unsigned 64-bit number: it must stay an integer all the way, as a double could
  // not hold its final digits.
  const Case cases[] = {
      {request(1, "initialize", initialize_params("0.1.32")),
       R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"roots":{"listChanged":false}},)"
       R"("clientInfo":{"name":"tessivar","version":"0.1.32"},"protocolVersion":"2025-06-18"}})"},
      {notification("notifications/initialized"), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {request(2, "tools/list", tools_list_params(std::nullopt)),
       R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"},
      {request(3, "tools/list", tools_list_params(std::string())),
       R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":""}})"},
      // The caller's arguments keep their own members, sorted too.
      {request(18446744073709551615ull, "tools/call",
               tools_call_params("echo", json_of(R"({"z":1,"a":"\"\n\u0001é"})"))),
       R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"tools/call",)"
       R"("params":{"arguments":{"a":"\"\n\u0001é","z":1},"name":"echo"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.message), c.bytes);
}

TEST(McpWireOut, ArgumentsThatAreNoObjectGoAsAnEmptyObject) {
  // Every JSON type except object appears here once, and each becomes {}, so the arguments member
  // is present and an object whatever the caller gave.
  const std::string_view given[] = {"null", "[1,2]", "\"text\"", "7", "true"};
  for (auto text : given)
    EXPECT_EQ(json::write_compact(tools_call_params("read", json_of(text))), R"({"arguments":{},"name":"read"})")
        << text;
  // The tool name goes out as given, with its space and capitals, and an object passes through
  // with its members.
  EXPECT_EQ(json::write_compact(tools_call_params("Read Me", json_of(R"({"path":"/x"})"))),
            R"({"arguments":{"path":"/x"},"name":"Read Me"})");
}

TEST(McpWireIn, LinesAreTrimmedDecodedAndSortedIntoObjectsAndOthers) {
  using K = Line::Kind;
  struct Case {
    std::string bytes;
    K kind;
    std::string text;
  };
  // The whole line has to parse as one object: with text after the closing brace it is Other. An
  // invalid byte FF becomes U+FFFD, the bytes EF BF BD, and does not stop the line from being an
  // object, as the last row shows.
  const Case cases[] = {
      {"", K::Blank, ""},
      {"   \t", K::Blank, ""},
      {"\r\n", K::Blank, ""},
      {"  {\"id\":1}\r\n", K::Object, "{\"id\":1}"},
      {"\xC2\xA0{}\xE3\x80\x80", K::Object, "{}"},  // Unicode white space at both ends
      {"[1,2]", K::Other, "[1,2]"},
      {"3", K::Other, "3"},
      {"\"text\"", K::Other, "\"text\""},
      {"server says hello", K::Other, "server says hello"},
      {"{\"a\":1} trailing", K::Other, "{\"a\":1} trailing"},
      {"bad \xFF byte", K::Other, "bad \xEF\xBF\xBD byte"},
      {"{\"t\":\"\xFF\"}", K::Object, "{\"t\":\"\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    Line line = read_line(c.bytes);
    EXPECT_EQ(line.kind, c.kind) << c.bytes;
    EXPECT_EQ(line.text, c.text) << c.bytes;
  }
  // The parsed value carries the replacement character too, so value and text agree.
  EXPECT_EQ(read_line("{\"t\":\"\xFF\"}").value, json_of("{\"t\":\"\xEF\xBF\xBD\"}"));

  // The head of a line cut at the cap is decoded and trimmed alike, and is
  // never a message, even when the head alone would parse.
  const Case cut[] = {
      {"  \t ", K::Blank, ""},
      {" {\"id\":1} ", K::Other, "{\"id\":1}"},
      {"\xC2\xA0"
       "bad \xFF",
       K::Other, "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cut) {
    Line line = read_cut_line(c.bytes);
    EXPECT_EQ(line.kind, c.kind) << c.bytes;
    EXPECT_EQ(line.text, c.text) << c.bytes;
    EXPECT_TRUE(line.value.is_null()) << c.bytes;
  }
}

// What one incoming object is, written as a short text: "request <id> <method>",
// "note <method> <params>", "response <id> ok <result>", "response <id> error <text>"
// or "ignored".
std::string sorted_as(const nlohmann::json& message) {
  // One overload for each kind of message that classify can return. std::visit needs all of them,
  // so a new kind does not compile here until it has a text of its own.
  struct Show {
    std::string operator()(const ServerRequest& r) const {
      return "request " + json::write_compact(r.id) + " " + r.method;
    }
    std::string operator()(const Notification& n) const {
      return "note " + n.method + " " + json::write_compact(n.params);
    }
    std::string operator()(const Response& r) const {
      std::string head = "response " + std::to_string(r.id);
      // The outcome holds either a result or an error text. It tests true for any result, a JSON
      // null included, so "ok null" is not a failure.
      if (r.outcome) return head + " ok " + json::write_compact(*r.outcome);
      return head + " error " + r.outcome.error();
    }
    std::string operator()(const Ignored&) const { return "ignored"; }
  };
  return std::visit(Show{}, classify(message));
}

TEST(McpWireIn, ResponsesMatchOnlyUnsignedIntegerIdsAndAnErrorOfAnyTypeWins) {
  struct Case {
    std::string_view message;
    std::string_view sorted;
  };
  // A string method makes a request when an id is present, even a null one, and a notification
  // when it is not. Without such a method only an unsigned integer id makes a response: 1.0 and
  // 1e0 parse as floats and are ignored, not matched to request 1. Within a response the mere
  // presence of error decides, even as null beside a result, and an error without a string message
  // reads Unknown error.
  const Case cases[] = {
      {R"({"id":1,"result":{"tools":[]}})", R"(response 1 ok {"tools":[]})"},
      {R"({"id":0,"jsonrpc":"2.0","result":5})", "response 0 ok 5"},
      {R"({"id":18446744073709551615,"result":1})", "response 18446744073709551615 ok 1"},
      {R"({"id":1})", "response 1 ok null"},                      // neither result nor error
      {R"({"id":1,"result":null})", "response 1 ok null"},
      {R"({"id":1,"error":{"code":-1,"message":"boom"}})", "response 1 error boom"},
      {R"({"id":1,"error":{"message":"boom"},"result":3})", "response 1 error boom"},
      {R"({"id":1,"error":null,"result":3})", "response 1 error Unknown error"},
      {R"({"id":1,"error":"plain"})", "response 1 error Unknown error"},
      {R"({"id":1,"error":{"code":-1}})", "response 1 error Unknown error"},
      {R"({"id":1,"error":{"message":7}})", "response 1 error Unknown error"},
      {R"({"id":1,"method":5,"result":2})", "response 1 ok 2"},  // a method that is no string
      {R"({"id":"1","result":1})", "ignored"},
      {R"({"id":1.0,"result":1})", "ignored"},
      {R"({"id":1e0,"result":1})", "ignored"},
      {R"({"id":-1,"result":1})", "ignored"},
      {R"({"id":18446744073709551616,"result":1})", "ignored"},  // past u64: a float
      {R"({"id":null,"result":1})", "ignored"},
      {R"({"result":1})", "ignored"},
      {R"({})", "ignored"},
      {R"({"method":"notifications/message","params":{"level":"info"}})",
       R"(note notifications/message {"level":"info"})"},
      {R"({"method":"notifications/tools/list_changed"})", "note notifications/tools/list_changed null"},
      {R"({"id":"abc","method":"ping"})", R"(request "abc" ping)"},
      {R"({"id":null,"method":"ping"})", "request null ping"},
      {R"({"id":0,"method":"roots/list","jsonrpc":"2.0"})", "request 0 roots/list"},
      {R"({"id":{"k":[1]},"method":"sampling/createMessage"})", R"(request {"k":[1]} sampling/createMessage)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_as(json_of(c.message)), c.sorted) << c.message;
}

TEST(McpWireIn, ServerRequestsAreAnsweredWithTheirOwnIdByteForByte) {
  struct Case {
    std::string_view message;
    std::string_view answer;
  };
  // The id is echoed with its type and value, so null, a fraction and an array all come back,
  // although a response sent to this side needs an unsigned integer. ping gets an empty result and
  // roots/list an empty list. The other two methods get -32601, the JSON-RPC code for an unknown
  // method, with the name appended; an empty name leaves the message ending in a space.
  const Case cases[] = {
      {R"({"id":"p-1","method":"ping"})", R"({"id":"p-1","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":0,"method":"roots/list","params":{}})", R"({"id":0,"jsonrpc":"2.0","result":{"roots":[]}})"},
      {R"({"id":-4.5,"method":"elicitation/create"})",
       R"({"error":{"code":-32601,"message":"Method not supported: elicitation/create"},"id":-4.5,"jsonrpc":"2.0"})"},
      {R"({"id":[1],"method":""})",
       R"({"error":{"code":-32601,"message":"Method not supported: "},"id":[1],"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto incoming = classify(json_of(c.message));
    // Ends the test on a row of another kind, since std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<ServerRequest>(incoming)) << c.message;
    EXPECT_EQ(json::write_compact(answer(std::get<ServerRequest>(incoming))), c.answer);
  }
}

TEST(McpWireIn, LogNotificationsReadLevelAndData) {
  struct Case {
    std::string_view params;
    std::string_view text;
  };
  // A level that is missing or no string falls back to info, but an empty string is kept and
  // prints []. String data is printed bare, without quotes, and other values as compact JSON with
  // sorted members. Null data prints null, while absent data leaves nothing after the space.
  // Params that are an array read like params with no members.
  const Case cases[] = {
      {R"({"level":"warning","data":"disk low"})", "[warning] disk low"},
      {"null", "[info] "},  // no params at all
      {R"({"level":"","data":"x"})", "[] x"},
      {R"({"level":3,"data":"x"})", "[info] x"},
      {R"({"level":"debug","data":{"b":[1,2],"a":null}})", R"([debug] {"a":null,"b":[1,2]})"},
      {R"({"level":"error","data":null})", "[error] null"},
      {R"({"level":"error","data":2.5})", "[error] 2.5"},
      {R"({"level":"error"})", "[error] "},
      {R"(["not","an","object"])", "[info] "},
  };
  for (const auto& c : cases) EXPECT_EQ(server_log_text(json_of(c.params)), c.text) << c.params;
}

}  // namespace
}  // namespace tessivar::mcp::wire
