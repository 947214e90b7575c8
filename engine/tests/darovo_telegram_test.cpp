// The Telegram link through the engine: the Bot API's base address, one call
// against the loopback Bot API double for every kind of answer, and the
// connection routes over real HTTP, down to the token never showing up in
// a reply, an event or the engine log.
#include "darovo_telegram/bot_api.hpp"

#include "darovo/store.hpp"
#include "doubles/telegram_double.hpp"
#include "runtime/events.hpp"
#include "support/event_log.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tessivar::darovo_telegram {
namespace {

using namespace testing;
using doubles::TelegramDouble;

// The piece ABC-DEF is what the tests look for in error messages, so a changed token must keep it
// or those checks prove nothing.
constexpr const char* kGoodToken = "123456:ABC-DEF_ghijklmnopqrstu";

TEST(DarovoTelegramBotApi, BaseAddress) {
  const struct {
    const char* value;  // nullptr: unset
    std::string base;
  } cases[] = {
      {nullptr, "https://api.telegram.org"},
      {"", "https://api.telegram.org"},
      {" \t\u3000", "https://api.telegram.org"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/api//", "http://127.0.0.1:9000/api"},
      {" http://127.0.0.1:9000 /", " http://127.0.0.1:9000 "},
      {"///", ""},
      {"\xff", "https://api.telegram.org"},
  };
  // Both test overrides are unset first, so that a value from the surrounding environment cannot
  // change the expected default.
  ScopedEnv online("TESSIVAR_TEST_OFFLINE", nullptr);
  ScopedEnv url("TESSIVAR_TEST_URL_TELEGRAM", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv env("TESSIVAR_TELEGRAM_API", c.value);
    EXPECT_EQ(api_base(), c.base);
  }
  // Set only after the loop, since the cases above expect the public address as the default.
  ScopedEnv offline("TESSIVAR_TEST_OFFLINE", "1");
  ScopedEnv env("TESSIVAR_TELEGRAM_API", nullptr);
  EXPECT_EQ(api_base(), "http://127.0.0.1:9") << "an offline test build stays on loopback";
}

// The answer of a call in flat form, easy to compare. A success leaves code at 0, and so does a
// call that got no HTTP answer, so read ok first.
struct CallOutcome {
  bool ok = false;
  nlohmann::json result;
  std::uint16_t code = 0;
  std::string message;
};

// Runs one call to its end on an io_context of its own, so no state passes between cases. The
// lambda must stay a named local: the coroutine reads its captures through the lambda object after
// each suspension, and a temporary would be gone by then.
CallOutcome run_call(const std::string& token, std::chrono::milliseconds limit = kCallLimit,
                     std::string method = "getMe") {
  boost::asio::io_context io;
  auto task = [&]() -> boost::asio::awaitable<CallOutcome> {
    BotClient bot = client(io.get_executor(), limit);
    auto answer = co_await call(bot, token, method, nlohmann::json::object());
    if (answer) co_return CallOutcome{true, *answer, 0, {}};
    co_return CallOutcome{false, nullptr, answer.error().code, answer.error().message};
  };
  auto out = run_coro(io, task());
  // An empty result means the coroutine did not finish. No case expects code 999, so a hang shows
  // up as a plain mismatch.
  return out.value_or(CallOutcome{false, nullptr, 999, "the call did not end"});
}

// One call for each kind of answer. Only a JSON true in "ok" is a success, not the text "true" or
// the number 1. A refusal's error_code counts only if it fits 16 unsigned bits: 70000 is above
// 65535, so the HTTP status 409 is reported, and -1 gives way to 400 in the same way. A
// description that is not text, such as 7, is replaced by the general refusal message.
TEST(DarovoTelegramBotApi, CallAnswers) {
  TelegramDouble telegram;
  ASSERT_TRUE(telegram.ok());
  // The slash added here has to be stripped again, or the request path checked at the end would
  // begin with two slashes.
  ScopedEnv env("TESSIVAR_TELEGRAM_API", telegram.url() + "/");
  using B = TelegramDouble::Behaviour;
  const struct {
    const char* name;
    TelegramDouble::Script script;
    bool ok;
    std::string result;  // JSON text when ok
    std::uint16_t code;
    std::string message;  // a prefix when it ends in ": "
  } cases[] = {
      {"result", {}, true, R"({"first_name":"Ops Bot","id":4242,"is_bot":true,"username":"ops_bot"})", 0, ""},
      {"ok without result", {.raw = R"({"ok":true})"}, true, "null", 0, ""},
      {"ok as text", {.raw = R"({"ok":"true","result":{}})"}, false, "", 200, std::string(kRefused)},
      {"ok as 1", {.raw = R"({"ok":1})"}, false, "", 200, std::string(kRefused)},
      {"401 refusal",
       {.behaviour = B::kRefuse, .status = 401, .description = "Unauthorized"},
       false,
       "",
       401,
       "Unauthorized"},
      {"ok false bare", {.raw = R"({"ok":false})"}, false, "", 200, std::string(kRefused)},
      {"code past 16 bits",
       {.behaviour = B::kRefuse, .status = 409, .raw = R"({"ok":false,"error_code":70000})"},
       false,
       "",
       409,
       std::string(kRefused)},
      {"negative code",
       {.behaviour = B::kRefuse, .status = 400, .raw = R"({"ok":false,"error_code":-1,"description":7})"},
       false,
       "",
       400,
       std::string(kRefused)},
      {"array", {.raw = R"([true])"}, false, "", 200, std::string(kRefused)},
      {"HTML 502", {.behaviour = B::kHtml502}, false, "", 502, std::string(kUnexpectedAnswer)},
      {"no answer", {.behaviour = B::kSilent}, false, "", 0, std::string(kNoAnswer)},
      // Once the head has come, the answer has its status, however its body ends.
      {"body cut off", {.behaviour = B::kCutOff}, false, "", 200, std::string(kUnexpectedAnswer)},
      {"body past the cap",
       {.raw = std::string(kMaxAnswer + 1, ' ')},
       false,
       "",
       200,
       std::string(kUnexpectedAnswer) + "The response body is larger than 16777216 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the script for the same token, so it must be set before the call.
    telegram.script(kGoodToken, c.script);
    // Short only where the case waits it out: a 16 MiB answer on a loaded
    // machine takes longer than that to cross.
    const bool waits_out = c.script.behaviour == B::kSilent;
    CallOutcome out = run_call(kGoodToken, waits_out ? std::chrono::milliseconds(600) : std::chrono::seconds(20));
    EXPECT_EQ(out.ok, c.ok) << out.message;
    // A success has no code or message to compare. The dump can be matched as text because
    // nlohmann::json sorts object keys.
    if (c.ok) {
      EXPECT_EQ(out.result.dump(), c.result);
      continue;
    }
    EXPECT_EQ(out.code, c.code);
    if (c.message.ends_with(": ")) EXPECT_TRUE(out.message.starts_with(c.message)) << out.message;
    else EXPECT_EQ(out.message, c.message);
    // Checked for each failed case, as an error text could quote the request address, which
    // contains the token.
    EXPECT_EQ(out.message.find("ABC-DEF"), std::string::npos) << out.message;
  }
  auto requests = telegram.received();
  ASSERT_FALSE(requests.empty());
  // The first request belongs to the first case. An empty JSON object is still sent as a body,
  // with its content type.
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, std::string("/bot") + kGoodToken + "/getMe");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

// The token is percent-encoded as one path segment, so its slashes, question mark and hash cannot
// alter the address. A percent sign is encoded too: the "%2F" already in the token becomes
// "%252F", not a slash after decoding. Colon and dots stay as they are.
TEST(DarovoTelegramBotApi, PastedPathCharactersStayInTheTokenSegment) {
  TelegramDouble telegram;
  ScopedEnv env("TESSIVAR_TELEGRAM_API", telegram.url());
  const std::string token = "1:a/../b?c#d%2F";
  telegram.script(token, {});
  EXPECT_TRUE(run_call(token).ok);
  ASSERT_EQ(telegram.received().size(), 1u);
  EXPECT_EQ(telegram.received()[0].target, "/bot1:a%2F..%2Fb%3Fc%23d%252F/getMe");
}

// None of these bases yields an HTTP answer, so the code stays 0. The empty prefix of the last
// case matches any text: there only the failure, the code and the absence of the token are
// checked.
TEST(DarovoTelegramBotApi, AddressesThatCannotBeCalled) {
  const struct {
    const char* base;
    std::string prefix;
  } cases[] = {
      {"///", std::string(kNoAnswer)},                         // the empty base
      {"http://127.0.0.1:9", std::string(kNoAnswer)},          // nothing listens
      {"http://localhost.example:9", ""},                      // plain http with a token, not loopback
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    ScopedEnv env("TESSIVAR_TELEGRAM_API", c.base);
    CallOutcome out = run_call(kGoodToken, std::chrono::seconds(5));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(out.message.starts_with(c.prefix)) << out.message;
    EXPECT_EQ(out.message.find("ABC-DEF"), std::string::npos) << out.message;
  }
}

// ---- the connection routes --------------------------------------------------

struct TelegramRig {
  TelegramDouble telegram;
  ScopedEnv api{"TESSIVAR_TELEGRAM_API", telegram.url()};
  TestEngine engine;
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);
  std::map<std::string, std::string> secrets;
  std::vector<std::string> replies;

  // Sends a request as the given app. An app is registered on its first use and its secret reused
  // later, an empty string marking one not yet registered. The content type goes along only with a
  // body.
  HttpReply send(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::string& app = "darovo") {
    auto& secret = secrets[app];
    if (secret.empty()) secret = engine.add_client(app);
    RequestSpec spec{method, target, secret, {}, body, {}};
    if (!body.empty()) spec.headers.push_back({"content-type", "application/json"});
    HttpReply reply = engine.call(spec);
    replies.push_back(reply.body);
    return reply;
  }
  HttpReply connect(const std::string& token, const std::string& app = "darovo") {
    return send("PUT", "/engine/v1/darovo/connections/telegram", nlohmann::json{{"token", token}}.dump(), app);
  }
  // The id goes into the path unchecked, so that tests can send ids that are not numbers.
  HttpReply chat(const std::string& id, const std::string& body, const std::string& app = "darovo") {
    return send("POST", "/engine/v1/darovo/connections/telegram/chats/" + id, body, app);
  }
  // Reads the credential store directly, not through a route, so it shows what was really stored.
  // Empty when there is no token.
  std::optional<std::string> stored_token() {
    return engine.credentials().peek(engine.state().darovo->vault.service(), "TELEGRAM_BOT_TOKEN");
  }
  // Text that is not JSON gives a discarded value instead of an exception.
  nlohmann::json body_of(const HttpReply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }
  // Use this and error_message() only on replies with a JSON error object. On plain text, or
  // without "error", nlohmann::json throws a type error.
  std::string error_code(const HttpReply& reply) { return body_of(reply)["error"].value("code", ""); }
  std::string error_message(const HttpReply& reply) { return body_of(reply)["error"].value("message", ""); }
};

// Follows one connection through its life: none, connected, connected again as the same bot,
// replaced by another bot, and removed twice.
TEST(DarovoTelegramRoutes, ConnectReconnectDisconnect) {
  TelegramRig rig;
  // Reading the connections is open to an app that may not change them.
  HttpReply none = rig.send("GET", "/engine/v1/darovo/connections", {}, "quodex");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"telegram":null})");

  rig.telegram.script(kGoodToken, {});
  // The blanks and the line break around the token imitate a careless paste.
  HttpReply connected = rig.connect(std::string("  ") + kGoodToken + "\n");
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto view = rig.body_of(connected)["telegram"];
  EXPECT_EQ(view["username"], "ops_bot");
  EXPECT_EQ(view["name"], "Ops Bot");
  EXPECT_EQ(view["chats"], nlohmann::json::array());
  EXPECT_FALSE(view.contains("error"));
  EXPECT_EQ(rig.stored_token(), kGoodToken) << "the trimmed token is stored";
  // Exactly two events, the link's change before the vault's. The first carries the same JSON as
  // the reply, and the second names the secret without its value.
  auto events = drain_events(rig.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "darovo.telegram.changed " + connected.body);
  EXPECT_EQ(events[1], R"(darovo.vault.changed {"name":"TELEGRAM_BOT_TOKEN"})");
  std::string log = slurp(rig.engine.home() / ".tessivar" / "engine" / "logs" / "engine.log");
  EXPECT_NE(log.find("darovo: Telegram connected as @ops_bot\n"), std::string::npos);

  // A chat the bot heard from survives a reconnection of the same bot.
  auto& link = rig.engine.state().darovo->telegram;
  // Puts a chat and an error straight into the link, without a message from the double, to see
  // which of them a new connection keeps.
  link.record_chat(-100, "Ops Room", "group", std::string("hi"));
  link.set_error(std::string("Telegram did not answer: x"));
  ASSERT_EQ(rig.chat("-100", R"({"state":"allowed","alias":"  ops  "})").status, 200);
  // The Hub may connect as well. The bot's id is again 4242, so its chats stay, while the old
  // error is cleared.
  HttpReply again = rig.connect(kGoodToken, "hub");
  ASSERT_EQ(again.status, 200);
  auto kept = rig.body_of(again)["telegram"];
  ASSERT_EQ(kept["chats"].size(), 1u);
  EXPECT_EQ(kept["chats"][0]["alias"], "ops");
  EXPECT_EQ(kept["chats"][0]["state"], "allowed");
  EXPECT_FALSE(kept.contains("error"));

  // Other results: without first_name the name is the username; without a
  // username both are empty, a new bot with no chats.
  const std::string other = "777:ZZZ-other_token_abcdef";
  // Here the id is 1 instead of 4242, so the chat recorded for the first bot must not be carried
  // over.
  rig.telegram.script(other, {.me = R"({"id":1,"is_bot":true,"username":"second_bot"})"});
  auto second = rig.body_of(rig.connect(other))["telegram"];
  EXPECT_EQ(second["name"], "second_bot");
  EXPECT_EQ(second["chats"], nlohmann::json::array());
  // A first_name is enough for the name; the missing username becomes an empty string.
  rig.telegram.script(other, {.me = R"({"id":1,"is_bot":true,"first_name":"Nameless"})"});
  auto third = rig.body_of(rig.connect(other))["telegram"];
  EXPECT_EQ(third["username"], "");
  EXPECT_EQ(third["name"], "Nameless");
  EXPECT_EQ(rig.stored_token(), other);

  // Empties the queue, so that the list compared at the end holds only the events of the two
  // removals.
  drain_events(rig.events);
  HttpReply gone = rig.send("DELETE", "/engine/v1/darovo/connections/telegram");
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"telegram":null})");
  EXPECT_FALSE(rig.stored_token());
  EXPECT_FALSE(std::filesystem::exists(rig.engine.state().darovo->telegram.path()));
  // Removing what is already gone succeeds and still sends both events, which is why the list
  // below has four entries.
  HttpReply nothing = rig.send("DELETE", "/engine/v1/darovo/connections/telegram", {}, "hub");
  EXPECT_EQ(nothing.status, 200) << "nothing connected and no token stored";
  EXPECT_EQ(
      drain_events(rig.events),
      (std::vector<std::string>{
          R"(darovo.telegram.changed {"telegram":null})", R"(darovo.vault.changed {"name":"TELEGRAM_BOT_TOKEN"})",
          R"(darovo.telegram.changed {"telegram":null})", R"(darovo.vault.changed {"name":"TELEGRAM_BOT_TOKEN"})"}));
}

// Tokens of a wrong shape are refused without a request to Telegram. A 401 or 404 from Telegram
// means a bad token and becomes 400 invalid_token. The other failures become 502
// telegram_unreachable and pass on the message of the call, so a 409 shows "Conflict: terminated".
TEST(DarovoTelegramRoutes, ConnectRefusals) {
  TelegramRig rig;
  using B = TelegramDouble::Behaviour;
  const struct {
    const char* name;
    std::string token;
    std::optional<TelegramDouble::Script> script;  // none: not sent to the double
    int status;
    std::string code;
    std::string message;  // a prefix when it ends in ": "
  } cases[] = {
      {"short", "12345:abcdefghijklm", std::nullopt, 400, "invalid_token",
       "This does not look like a Telegram bot token. Copy the whole token from BotFather, like 123456:ABC-DEF\u2026"},
      {"no colon", "123456ABCDEFGHIJKLMNOPQRSTU", std::nullopt, 400, "invalid_token",
       "This does not look like a Telegram bot token. Copy the whole token from BotFather, like 123456:ABC-DEF\u2026"},
      {"space inside", "123456:ABC DEFGHIJKLMNOPQ", std::nullopt, 400, "invalid_token",
       "This does not look like a Telegram bot token. Copy the whole token from BotFather, like 123456:ABC-DEF\u2026"},
      {"401", kGoodToken, TelegramDouble::Script{.behaviour = B::kRefuse, .status = 401}, 400, "invalid_token",
       "Telegram did not accept this token. Copy it again from BotFather."},
      {"404", kGoodToken, TelegramDouble::Script{.behaviour = B::kRefuse, .status = 404, .description = "Not Found"},
       400, "invalid_token", "Telegram did not accept this token. Copy it again from BotFather."},
      {"409", kGoodToken,
       TelegramDouble::Script{.behaviour = B::kRefuse, .status = 409, .description = "Conflict: terminated"}, 502,
       "telegram_unreachable", "Conflict: terminated"},
      {"500", kGoodToken,
       TelegramDouble::Script{.behaviour = B::kRefuse, .status = 500, .description = "Internal Server Error"}, 502,
       "telegram_unreachable", "Internal Server Error"},
      {"HTML 502", kGoodToken, TelegramDouble::Script{.behaviour = B::kHtml502}, 502, "telegram_unreachable",
       std::string(kUnexpectedAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) rig.telegram.script(c.token, *c.script);
    // The count before the call shows whether a request went out: one more for a case with a
    // script, none for a token refused by its shape.
    std::size_t before = rig.telegram.received().size();
    HttpReply reply = rig.connect(c.token);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(rig.error_code(reply), c.code);
    if (c.message.ends_with(": ")) EXPECT_TRUE(rig.error_message(reply).starts_with(c.message)) << reply.body;
    else EXPECT_EQ(rig.error_message(reply), c.message);
    EXPECT_EQ(rig.telegram.received().size(), before + (c.script ? 1 : 0));
    // Nothing may be left behind by a refusal; this also keeps the cases independent of each
    // other.
    EXPECT_FALSE(rig.engine.state().darovo->telegram.is_connected());
    EXPECT_FALSE(rig.stored_token());
  }
  EXPECT_TRUE(drain_events(rig.events).empty());

  // A vault that cannot store the token: 500 vault with its text, nothing
  // connected.
  rig.telegram.script(kGoodToken, {});
  // Telegram accepts the token here, so the failure comes from the store alone. The link must not
  // stay connected with a token that was never stored.
  rig.engine.credentials().fail_write = true;
  HttpReply vault = rig.connect(kGoodToken);
  EXPECT_EQ(vault.status, 500);
  EXPECT_EQ(rig.error_code(vault), "vault");
  EXPECT_FALSE(rig.error_message(vault).empty());
  EXPECT_FALSE(rig.engine.state().darovo->telegram.is_connected());
  EXPECT_TRUE(drain_events(rig.events).empty());

  // Another app is refused once its body was read; a body that does not
  // read is refused first, whoever calls.
  rig.engine.credentials().fail_write = false;
  // Token and store are both good again, which leaves the calling app as the only reason for the
  // 403.
  HttpReply other = rig.connect(kGoodToken, "quodex");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(rig.error_code(other), "darovo_only");
  EXPECT_EQ(rig.error_message(other), "Only Tessivar Darovo and the Hub can do this.");
  // The body lacks "token" and the app is not allowed either; 422 instead of 403 shows which check
  // comes first.
  HttpReply unread = rig.send("PUT", "/engine/v1/darovo/connections/telegram", R"({"tok":1})", "quodex");
  EXPECT_EQ(unread.status, 422);
  EXPECT_FALSE(rig.engine.state().darovo->telegram.is_connected());
}

// Refused changes first, then two accepted ones. The refusals must leave no event, so the events
// counted at the end come from the accepted changes alone.
TEST(DarovoTelegramRoutes, ChatChanges) {
  TelegramRig rig;
  // The request itself is well formed; only the connection is missing.
  HttpReply not_connected = rig.chat("5", R"({"state":"allowed"})");
  EXPECT_EQ(not_connected.status, 400);
  EXPECT_EQ(rig.error_message(not_connected), "Telegram is not connected.");

  rig.telegram.script(kGoodToken, {});
  ASSERT_EQ(rig.connect(kGoodToken).status, 200);
  auto& link = rig.engine.state().darovo->telegram;
  // A recorded chat gets a name from its title: "Six" already holds "six", though no alias was
  // set. The case with the taken name depends on this.
  link.record_chat(5, "Five", "private", std::nullopt);
  link.record_chat(-6, "Six", "group", std::nullopt);
  // Drops the events of the setup, so that the check after the loop sees only what the refused
  // changes caused.
  drain_events(rig.events);

  // 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold. The unknown state is
  // sent by an app without the right to change chats, so its 422 shows that the body is read
  // before the app is judged.
  const struct {
    const char* name;
    std::string id;
    std::string body;
    std::string app;
    int status;
    std::string text;  // the error message, or a plain-text prefix
  } cases[] = {
      {"not an integer", "five", R"({"state":"allowed"})", "darovo", 400, "Invalid URL: "},
      {"past 64 bits", "9223372036854775808", R"({"state":"allowed"})", "darovo", 400, "Invalid URL: "},
      {"unknown state, other app", "5", R"({"state":"blocked"})", "quodex", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"other app", "5", R"({"state":"allowed"})", "quodex", 403, "Only Tessivar Darovo and the Hub can do this."},
      {"bad name", "5", R"({"state":"allowed","alias":"Sales"})", "darovo", 400,
       "The chat name may only use lowercase letters, digits, - and _."},
      {"blank name", "5", R"({"state":"allowed","alias":"   "})", "darovo", 400,
       "The chat name may only use lowercase letters, digits, - and _."},
      {"taken name", "5", R"({"state":"allowed","alias":"six"})", "darovo", 400,
       "Another chat already uses this name."},
      {"no such chat", "7", R"({"state":"allowed"})", "darovo", 400, "There is no such chat."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = rig.chat(c.id, c.body, c.app);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A bad id and an unreadable body are answered in plain text, so the raw body is compared; the
    // other refusals carry a JSON error.
    if (c.text.ends_with(": ") || c.status == 422) EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    else EXPECT_EQ(rig.error_message(reply), c.text);
    // Must come before the next check, because error_code() would throw on the plain-text reply.
    if (c.status == 400 && c.text.ends_with(": ")) continue;
    if (c.status == 400) EXPECT_EQ(rig.error_code(reply), "invalid_chat");
  }
  EXPECT_TRUE(drain_events(rig.events).empty());

  // A chat may be given the name it already has; only another chat's name counts as taken.
  HttpReply named = rig.chat("-6", R"({"state":"ignored","alias":"six"})", "hub");
  ASSERT_EQ(named.status, 200) << named.body;
  HttpReply allowed = rig.chat("5", R"({"state":"allowed","alias":" five-2 "})");
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  // The chats come in the order they were recorded: 5 first, then -6.
  auto chats = rig.body_of(allowed)["telegram"]["chats"];
  EXPECT_EQ(chats[0]["alias"], "five-2");
  EXPECT_EQ(chats[0]["state"], "allowed");
  EXPECT_EQ(chats[1]["state"], "ignored");
  auto events = drain_events(rig.events);
  // One event for each accepted change. The last one holds the same state as the last reply.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "darovo.telegram.changed " + allowed.body);
  // The chat is found under its new, trimmed name.
  EXPECT_EQ(link.find_chat("five-2")->id, 5);
}

// Takes one token through success, a chat change, a listing, a refusal, an HTML answer, an
// unreachable address and removal, then searches what came out for it. The test vault is read
// through its own interface elsewhere, so files under the home folder must not hold the token.
TEST(DarovoTelegramRoutes, TokenAppearsOnlyInTheVaultAndTheRequestPath) {
  TelegramRig rig;
  const std::string token = "987654:SECRET-token_value_zz";
  rig.telegram.script(token, {});
  ASSERT_EQ(rig.connect(token).status, 200);
  rig.engine.state().darovo->telegram.record_chat(3, "Three", "private", std::nullopt);
  rig.chat("3", R"({"state":"allowed"})");
  rig.send("GET", "/engine/v1/darovo/connections");
  rig.telegram.script(token, {.behaviour = TelegramDouble::Behaviour::kRefuse, .status = 409});
  rig.connect(token);
  rig.telegram.script(token, {.behaviour = TelegramDouble::Behaviour::kHtml502});
  rig.connect(token);
  {
    // Covers the rig's address for this block only; the closing brace brings the double's address
    // back for what follows.
    ScopedEnv nowhere("TESSIVAR_TELEGRAM_API", "http://127.0.0.1:9");
    rig.connect(token);
  }
  rig.send("DELETE", "/engine/v1/darovo/connections/telegram");

  std::vector<std::string> seen = rig.replies;
  for (const std::string& event : drain_events(rig.events)) seen.push_back(event);
  seen.push_back(slurp(rig.engine.home() / ".tessivar" / "engine" / "logs" / "engine.log"));
  // Reads every regular file below the home folder, so a new file that holds the token is caught
  // without being listed here.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.engine.home()))
    if (entry.is_regular_file()) seen.push_back(slurp(entry.path()));
  // Seven replies and the log make eight texts, so more than eight means that events or files were
  // collected as well and the search is not an empty one.
  ASSERT_GT(seen.size(), 8u);
  // Searches for the part after the colon, so a text that leaves out the bot's number is caught
  // too.
  for (const std::string& text : seen) EXPECT_EQ(text.find("SECRET-token"), std::string::npos) << text;
  // The request path is the one place where the token has to appear, and in full.
  EXPECT_EQ(rig.telegram.received()[0].target, "/bot" + token + "/getMe");
}

}  // namespace
}  // namespace tessivar::darovo_telegram
