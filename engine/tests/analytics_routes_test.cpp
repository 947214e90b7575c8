// The analytics routes through the real service: the status for every app,
// the hub's preview and consent, app events with their refusals, and
// analytics.changed on the event stream.
#include "analytics/state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the refusal of both the preview and the consent route, so a change
// of wording or of key order in that reply fails the tests.
constexpr const char* kAnalyticsHubOnly =
    R"({"error":{"code":"hub_only","message":"Change usage data sharing in Tessivar Hub > Settings."}})";
// The status before any decision: decidedAt is null rather than 0, and available is false because
// the fixture runs without a token. Tests compare it as text, so the key order counts too.
constexpr const char* kUnset = R"({"available":false,"consent":"unset","decidedAt":null,"identified":false})";
constexpr const char* kToken = "c4a19e07b5d3f2816e9a0d7c3b5f4e21";

// Pastes the message in without escaping, so it must hold no quotes or backslashes. For "unknown
// event" the result is {"error":{"code":"event_rejected","message":"unknown event"}}.
std::string rejected(const std::string& message) {
  return R"({"error":{"code":"event_rejected","message":")" + message + R"("}})";
}

class AnalyticsRoutes : public ::testing::Test {
 protected:
  // Declared before the engine on purpose: members are built in declaration order and destroyed in
  // reverse, so the variable is in place when the engine is made and outlasts it.
  ScopedEnv no_token{"TESSIVAR_TEST_ANALYTICS_TOKEN", ""};
  TestEngine engine;
  // The two secrets come from the running engine, so both members must stay below it.
  std::string hub = engine.add_client("hub");
  std::string quodex = engine.add_client("quodex");

  fs::path folder() const { return engine.home() / ".tessivar" / "engine" / "analytics"; }

  // The flag decides only whether the Content-Type header is sent. The body goes out as given and
  // is not checked here.
  HttpReply post(const std::string& path, const std::string& secret, const std::string& body, bool json = true) {
    RequestSpec spec{"POST", path, secret, {}, body, {}};
    if (json) spec.headers.emplace_back("Content-Type", "application/json");
    return engine.call(spec);
  }
  // An empty secret means the hub, since consent from another app is refused. A request with no
  // secret at all therefore cannot be made through this helper.
  HttpReply consent(const std::string& body, const std::string& secret = {}) {
    return post("/engine/v1/analytics/consent", secret.empty() ? hub : secret, body);
  }
  // Defaults to quodex, so a queued event carries "app":"quodex" unless a test passes the hub's
  // secret.
  HttpReply event(const std::string& body, const std::string& secret = {}) {
    return post("/engine/v1/analytics/events", secret.empty() ? quodex : secret, body);
  }
  // Reads the store directly instead of asking the preview route, which lets the preview test use
  // it as an independent expected value.
  nlohmann::json pending() { return analytics::pending_events(*engine.state().analytics); }
};

TEST_F(AnalyticsRoutes, StatusForEveryApp) {
  for (const std::string* secret : {&hub, &quodex}) {
    HttpReply r = engine.get("/engine/v1/analytics", *secret);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kUnset);
  }
}

TEST_F(AnalyticsRoutes, RefusalBodies) {
  const struct Case {
    const char* name;
    std::string method, path, secret, body;
    bool json;
    int status;
    std::string reply;  // empty: the readers' plain text, not compared
  } cases[] = {
      {"preview from another app", "GET", "/engine/v1/analytics/preview", quodex, "", false, 403, kAnalyticsHubOnly},
      {"consent from another app", "POST", "/engine/v1/analytics/consent", quodex, R"({"granted":true})", true, 403,
       kAnalyticsHubOnly},
      // The body is read before the caller is tested.
      {"consent without granted", "POST", "/engine/v1/analytics/consent", quodex, R"({"source":"settings"})", true, 422,
       ""},
      {"consent of the wrong type", "POST", "/engine/v1/analytics/consent", quodex, R"({"granted":"yes"})", true, 422,
       ""},
      {"consent malformed", "POST", "/engine/v1/analytics/consent", quodex, R"({"granted":)", true, 400, ""},
      {"consent not JSON", "POST", "/engine/v1/analytics/consent", quodex, R"({"granted":true})", false, 415, ""},
      {"event without a name", "POST", "/engine/v1/analytics/events", quodex, R"({"props":{}})", true, 422, ""},
      {"props an array", "POST", "/engine/v1/analytics/events", quodex, R"({"event":"hub_opened","props":["launch"]})",
       true, 400, rejected("invalid property value")},
      {"unknown event", "POST", "/engine/v1/analytics/events", quodex, R"({"event":"hub_closed"})", true, 400,
       rejected("unknown event")},
      {"engine only", "POST", "/engine/v1/analytics/events", hub, R"({"event":"signed_in"})", true, 400,
       rejected("only the Engine sends this event")},
      {"nine properties", "POST", "/engine/v1/analytics/events", quodex,
       R"({"event":"hub_opened","props":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1}})", true, 400,
       rejected("too many properties")},
      {"unknown property", "POST", "/engine/v1/analytics/events", quodex,
       R"({"event":"hub_opened","props":{"launch":"first","x":1}})", true, 400, rejected("unknown property")},
      {"wrong value", "POST", "/engine/v1/analytics/events", quodex,
       R"({"event":"hub_opened","props":{"launch":"First"}})", true, 400, rejected("invalid property value")},
  };
  // Subscribed before the first request, so that an announcement made by any of the cases would be
  // waiting when the subscription is read at the end.
  auto events = runtime::subscribe(engine.state().events);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSpec spec{c.method, c.path, c.secret, {}, c.body, {}};
    if (c.json) spec.headers.emplace_back("Content-Type", "application/json");
    HttpReply r = engine.call(spec);
    EXPECT_EQ(r.status, c.status);
    // A case without an expected reply still has its content type checked, which tells a plain
    // text refusal by the body reader from a JSON one by the route.
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply);
    else EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8") << r.body;
  }
  // The file, the event stream and the status are checked after all the cases together, so a
  // failure here does not say which request caused it.
  EXPECT_FALSE(fs::exists(folder() / "state.json")) << "no refused decision is recorded";
  EXPECT_FALSE(events.try_read()) << "nor announced";
  EXPECT_EQ(engine.get("/engine/v1/analytics", hub).body, kUnset);
}

TEST_F(AnalyticsRoutes, EventsAreKeptOnlyAfterAGrant) {
  const std::string hub_first = R"({"event":"hub_opened","props":{"launch":"first"}})";
  // Without consent a valid event is not an error: the app gets a normal answer saying that it was
  // not queued, and no file is created.
  EXPECT_EQ(event(hub_first).body, R"({"queued":false})");
  EXPECT_FALSE(fs::exists(folder() / "queue.jsonl"));

  // The grant itself queues analytics_opted_in, which is why four accepted posts below leave five
  // events.
  ASSERT_EQ(consent(R"({"granted":true})").status, 200);
  EXPECT_EQ(event(hub_first).body, R"({"queued":true})");
  // The version "1.2" does not stop the event from being queued; it is just left out of the
  // properties, as the check on q[2] shows. "2.0.1" in the next post is kept.
  EXPECT_EQ(event(R"({"event":"app_opened","props":{"target":"hub"},"appVersion":"1.2"})").body, R"({"queued":true})");
  EXPECT_EQ(event(R"({"event":"hub_opened","appVersion":"2.0.1"})").body, R"({"queued":true})");
  // Null props and a null appVersion are accepted like absent ones, and the unknown top-level key
  // is ignored, unlike an unknown key inside props, which is refused.
  EXPECT_EQ(event(R"({"event":"hub_opened","props":null,"appVersion":null,"other":1})", hub).body,
            R"({"queued":true})");

  nlohmann::json q = pending();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0]["event"], "analytics_opted_in");
  EXPECT_EQ(q[1]["properties"]["launch"], "first");
  EXPECT_EQ(q[1]["properties"]["app"], "quodex");
  EXPECT_EQ(q[2]["properties"]["target"], "hub");
  EXPECT_FALSE(q[2]["properties"].contains("app_version"));
  EXPECT_EQ(q[3]["properties"]["app_version"], "2.0.1");
  EXPECT_FALSE(q[3]["properties"].contains("launch"));
  EXPECT_EQ(q[4]["properties"]["app"], "hub");

  std::string lines;
  for (const auto& e : q) lines += e.dump() + "\n";
  // The file holds the same events in the same order as the pending list, one compact JSON object
  // on each line with a final line feed.
  EXPECT_EQ(slurp(folder() / "queue.jsonl"), lines);
}

TEST_F(AnalyticsRoutes, ConsentIsAnnouncedOnTheEventStreamEveryTime) {
  Connection stream(engine.port());
  stream.send(render({"GET", "/engine/v1/events", hub, {}, {}, {}}, engine.port()));
  // Reads past the opening frame that names the hub. Left unread, it would be taken for the first
  // consent frame below, since it ends in the same characters.
  stream.read_until("\"app\":\"hub\"}}\n\n");

  // Only the exact word counts as onboarding.
  const struct {
    std::string body;
    const char* source;
  } grants[] = {{R"({"granted":true,"source":"Onboarding"})", "settings"},
                {R"({"granted":true,"source":"onboarding"})", nullptr}};
  std::uint64_t last = 0;
  for (const auto& g : grants) {
    SCOPED_TRACE(g.body);
    HttpReply r = consent(g.body);
    ASSERT_EQ(r.status, 200);
    nlohmann::json status = nlohmann::json::parse(r.body);
    std::uint64_t at = status["decidedAt"].get<std::uint64_t>();
    // Two grants can fall within the same millisecond, so the time may repeat but must not go
    // back.
    EXPECT_GE(at, last);
    last = at;
    // The engine runs on the real clock here, so the expected text is built around the time it
    // returned; all else in the reply is fixed.
    EXPECT_EQ(r.body, R"({"available":false,"consent":"granted","decidedAt":)" + std::to_string(at) +
                          R"(,"identified":false})");
    // The status ends in one brace and the envelope around it adds another, so the frame ends in
    // two braces and a blank line.
    std::string frame = stream.read_until("}}\n\n");
    EXPECT_NE(frame.find("event: analytics.changed\n"), std::string::npos) << frame;
    EXPECT_NE(frame.find("\"data\":" + r.body + "}\n\n"), std::string::npos) << frame;
  }
  // The second grant queued nothing more.
  nlohmann::json q = pending();
  ASSERT_EQ(q.size(), 1u);
  // The capitalised "Onboarding" of the first grant fell back to settings, and the second grant
  // did not alter the event already queued.
  EXPECT_EQ(q[0]["properties"]["source"], "settings");

  HttpReply denied = consent(R"({"granted":false,"source":"onboarding"})");
  ASSERT_EQ(denied.status, 200);
  EXPECT_NE(denied.body.find(R"("consent":"denied")"), std::string::npos);
  std::string frame = stream.read_until("}}\n\n");
  EXPECT_NE(frame.find("\"data\":" + denied.body + "}\n\n"), std::string::npos) << frame;
  EXPECT_TRUE(pending().empty());
  EXPECT_FALSE(fs::exists(folder() / "queue.jsonl"));
  // Another app reads exactly the status that the hub was given in answer to its denial.
  EXPECT_EQ(engine.get("/engine/v1/analytics", quodex).body, denied.body);
}

TEST_F(AnalyticsRoutes, PreviewShowsTheQueueAndTheHostButNeverTheToken) {
  // Overrides the fixture's value while the engine is already running. That available turns true
  // below shows that the variable is read when needed and not just at start-up.
  ScopedEnv token("TESSIVAR_TEST_ANALYTICS_TOKEN", std::string(" ") + kToken + "\n");
  ScopedEnv host("TESSIVAR_TEST_URL_ANALYTICS", "http://127.0.0.1:4321");
  ASSERT_EQ(consent(R"({"granted":true,"source":"onboarding"})").status, 200);
  ASSERT_EQ(event(R"({"event":"app_opened","props":{"target":"pallex"}})").status, 200);
  // One event delivered, as the sender records it.
  engine.state().analytics->with([](analytics::SharingState& s) {
    // The front of the queue is the opt-in event from the grant. Passing true moves it to the
    // recently sent list, leaving app_opened as the one pending event.
    analytics::remove_sent(s, {s.queue.front().properties.at("$insert_id").get<std::string>()}, true);
  });

  HttpReply r = engine.get("/engine/v1/analytics/preview", hub);
  ASSERT_EQ(r.status, 200);
  nlohmann::json preview = nlohmann::json::parse(r.body);
  EXPECT_EQ(preview["available"], true);
  EXPECT_EQ(preview["host"], "http://127.0.0.1:4321");
  ASSERT_EQ(preview["pending"].size(), 1u);
  EXPECT_EQ(preview["pending"], pending());
  EXPECT_EQ(preview["pending"][0]["event"], "app_opened");
  ASSERT_EQ(preview["recentlySent"].size(), 1u);
  EXPECT_EQ(preview["recentlySent"][0]["event"], "analytics_opted_in");
  EXPECT_EQ(preview["recentlySent"][0]["properties"]["source"], "onboarding");
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
  // Not even the word may appear, so a property named token with an empty or masked value would
  // fail as well.
  EXPECT_EQ(r.body.find("token"), std::string::npos);
  // A search from the end limited to position 0 is a test for a prefix. In the status check below,
  // position 1 means right after the opening brace.
  EXPECT_EQ(r.body.rfind(R"({"available":true,"host":)", 0), 0u) << "keys in alphabetical order";
  EXPECT_EQ(engine.get("/engine/v1/analytics", quodex).body.find(R"("available":true)"), 1u);

  EXPECT_EQ(engine.get("/engine/v1/analytics/preview", quodex).body, kAnalyticsHubOnly);

  ASSERT_EQ(consent(R"({"granted":false})").status, 200);
  preview = nlohmann::json::parse(engine.get("/engine/v1/analytics/preview", hub).body);
  // Denial clears both lists, and the keys must remain as empty arrays: a missing key would read
  // as null and not compare equal.
  EXPECT_EQ(preview["pending"], nlohmann::json::array());
  EXPECT_EQ(preview["recentlySent"], nlohmann::json::array());
}

TEST_F(AnalyticsRoutes, PreviewHostDefaultsToTheBuiltInAddress) {
  ScopedEnv online("TESSIVAR_TEST_OFFLINE", nullptr);
  ScopedEnv host("TESSIVAR_TEST_URL_ANALYTICS", nullptr);
  // No decision has been made at this point, so the preview must answer and name its host even
  // while consent is unset.
  nlohmann::json preview = nlohmann::json::parse(engine.get("/engine/v1/analytics/preview", hub).body);
  EXPECT_EQ(preview["host"], "https://api-eu.mixpanel.com");
  EXPECT_EQ(preview["available"], false);
}

}  // namespace
}  // namespace tessivar::testing
