/*
 * Tests the routes that set an app's default model and the shared expert settings: an accepted
 * change must be stored, returned and published alike, and a refused one must store and announce
 * nothing. The fixture registers three clients and saves one custom endpoint; tests send requests
 * as a chosen client, then compare the reply with the in-memory state, the file on disk and the
 * events on a subscription. Refusal tables pin the order of the checks with bodies that are wrong
 * in two ways at once. In the success tables each row starts from what the row before it left.
 */
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tessivar::testing {
namespace {

using Json = nlohmann::json;

class LlmChoiceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_["hub"] = engine_.add_client("hub");
    secrets_["shellet"] = engine_.add_client("shellet");
    secrets_["notes"] = engine_.add_client("notes");
    // The only endpoint the fixture saves: custom:ep1 resolves to it, while custom:gone in the
    // tables matches nothing.
    active_model::Change change(*engine_.state().models);
    change.record().customs.push_back(
        active_model::CustomEndpoint{.id = "ep1", .base_url = "https://a.test/v1", .model = "m"});
    change.commit();
  }

  // The app has to be one of the names added in SetUp, because operator[] would quietly insert an
  // empty secret for any other. The extra headers let a caller send x-engine-app.
  HttpReply call(const std::string& method, const std::string& target, const std::string& app, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return engine_.call(RequestSpec{method, target, secrets_[app], std::move(headers), std::move(body), {}});
  }
  // Reads the raw file, so a test can tell a change that reached the disk from one held only in
  // memory. A missing file reads as an empty string.
  std::string llm_file() {
    std::ifstream in(engine_.state().models->llm_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Json defaults() { return Json(records::app_defaults_value(active_model::app_defaults(*engine_.state().models))); }

  TestEngine engine_;
  std::map<std::string, std::string> secrets_;
};

constexpr const char* kOwnOnly =
    "An app can only change its own default. Change other apps in Tessivar Hub > Settings > Models.";
constexpr const char* kBadChoice = "Unknown model choice. Use local:<model>, custom:<id> or tessivar:<id>.";

// Each refusal in the order the route checks: caller, choice form, app,
// endpoint, effort. Nothing is stored and nothing is announced.
TEST_F(LlmChoiceRoutesTest, AppDefaultRefusals) {
  struct Case {
    const char* caller;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // Without app the caller's own default is meant, but an empty or padded app counts as another's
  // name and gets 403. The x-engine-app header changes who the caller is: shellet sending
  // shellet-plus may no longer name shellet, and case matters, as Shellet-plus does not match
  // shellet-plus. Two faults show which check comes first: a blank app with nonsense fails on the
  // choice, but with custom:gone on the app. Effort is trimmed but not lowercased, so High is
  // unknown.
  const Case cases[] = {
      {"notes", {}, R"({"app":"shellet","choice":"nonsense"})", 403, "hub_only", kOwnOnly},
      {"notes", {}, R"({"app":"","choice":"local:m"})", 403, "hub_only", kOwnOnly},
      {"notes", {}, R"({"app":" notes","choice":"local:m"})", 403, "hub_only", kOwnOnly},
      {"shellet",
       {{"x-engine-app", "shellet-plus"}},
       R"({"app":"shellet","choice":"local:m"})",
       403,
       "hub_only",
       kOwnOnly},
      {"shellet",
       {{"x-engine-app", "Shellet-plus"}},
       R"({"app":"shellet-plus","choice":"local:m"})",
       403,
       "hub_only",
       kOwnOnly},
      {"notes", {}, R"({"choice":"local:"})", 400, "invalid_model_choice", kBadChoice},
      {"notes", {}, R"({"choice":"tessivar:a b","effort":"bogus"})", 400, "invalid_model_choice", kBadChoice},
      {"hub", {}, R"({"app":"   ","choice":"nonsense"})", 400, "invalid_model_choice", kBadChoice},
      {"hub", {}, R"({"app":"   ","choice":"custom:gone"})", 400, "invalid_model_choice", "Unknown app."},
      {"hub", {}, R"({"app":""})", 400, "invalid_model_choice", "Unknown app."},
      {"hub", {}, R"({"app":")" + std::string(81, 'a') + R"("})", 400, "invalid_model_choice", "Unknown app."},
      {"notes",
       {},
       R"({"choice":"custom:gone","effort":"bogus"})",
       400,
       "invalid_model_choice",
       "This saved endpoint model no longer exists. Reload the list."},
      {"notes",
       {},
       R"({"choice":"local:m","effort":" High "})",
       400,
       "invalid_model_choice",
       "Unknown effort: High. Use off, low, medium, high, xhigh or max."},
  };
  auto sub = runtime::subscribe(engine_.state().events);
  std::string before = llm_file();
  for (const Case& c : cases) {
    auto r = call("POST", "/engine/v1/llm/app-default", c.caller, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, json::write_compact(Json{{"error", {{"code", c.code}, {"message", c.message}}}})) << c.body;
  }
  EXPECT_EQ(llm_file(), before);
  EXPECT_EQ(defaults(), Json::object());
  EXPECT_TRUE(events_of(sub, "llm.changed").empty());
}

TEST_F(LlmChoiceRoutesTest, AppDefaultStoresTheParsedEffortAndAnnouncesTheReply) {
  struct Case {
    const char* caller;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Json defaults;
  };
  // nlohmann turns a brace list of pairs that each start with a string into an object, so this is
  // {"kind":"local","model":"m"}.
  const Json local_m = {{"kind", "local"}, {"model", "m"}};
  // An effort of default drops the key, and the x-engine-app header adds shellet-plus beside
  // shellet. A blank or null choice removes the entry whatever the effort says. The hub may name
  // an app that was never registered, and the padding around that name is trimmed. Removing an
  // absent entry still answers 200 and publishes.
  const Case cases[] = {
      // Sent padded, stored as the word: it later reaches a runtime or a provider.
      {"shellet",
       {},
       R"({"choice":" local:m ","effort":" high "})",
       {{"shellet", {{"choice", local_m}, {"effort", "high"}}}}},
      {"shellet",
       {},
       R"({"app":"shellet","choice":"local:m","effort":" default "})",
       {{"shellet", {{"choice", local_m}}}}},
      {"shellet",
       {{"x-engine-app", "shellet-plus"}},
       R"({"choice":"custom:ep1","effort":"max"})",
       {{"shellet", {{"choice", local_m}}},
        {"shellet-plus", {{"choice", {{"kind", "custom"}, {"id", "ep1"}}}, {"effort", "max"}}}}},
      {"shellet",
       {},
       R"({"choice":"  ","effort":"high"})",
       {{"shellet-plus", {{"choice", {{"kind", "custom"}, {"id", "ep1"}}}, {"effort", "max"}}}}},
      {"hub",
       {},
       R"({"app":" unregistered ","choice":"tessivar:gpt-x"})",
       {{"shellet-plus", {{"choice", {{"kind", "custom"}, {"id", "ep1"}}}, {"effort", "max"}}},
        {"unregistered", {{"choice", {{"kind", "tessivar"}, {"id", "gpt-x"}}}}}}},
      {"hub",
       {},
       R"({"app":"shellet-plus","choice":null,"effort":"high"})",
       {{"unregistered", {{"choice", {{"kind", "tessivar"}, {"id", "gpt-x"}}}}}}},
      {"notes",
       {},
       R"({})",  // removing what is not there
       {{"unregistered", {{"choice", {{"kind", "tessivar"}, {"id", "gpt-x"}}}}}}},
  };
  auto sub = runtime::subscribe(engine_.state().events);
  for (const Case& c : cases) {
    auto r = call("POST", "/engine/v1/llm/app-default", c.caller, c.body, c.headers);
    // Fatal, since a row that failed would leave the wrong starting state for the rows after it.
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    Json reply = json::parse(r.body).value();
    EXPECT_EQ(reply["appDefaults"], c.defaults) << c.body;
    EXPECT_EQ(defaults(), c.defaults) << c.body;
    auto published = events_of(sub, "llm.changed");
    // One event per call, even when nothing was removed. The count holds only because events_of
    // emptied the subscription in the row before.
    ASSERT_EQ(published.size(), 1u) << c.body;
    EXPECT_EQ(published[0], reply) << c.body;
  }
  EXPECT_NE(llm_file().find("\"unregistered\""), std::string::npos);
}

TEST_F(LlmChoiceRoutesTest, ExpertDefaultsByteForByte) {
  auto r = engine_.get("/engine/v1/llm/expert", secrets_["notes"]);
  EXPECT_EQ(r.status, 200);
  // Read as notes, not as the hub. The keys come out sorted, maxCredits keeps its .0, and effort
  // is absent until one is set.
  EXPECT_EQ(r.body, R"({"choice":{"id":"claude-haiku-5-5","kind":"tessivar"},"enabled":false,"maxCalls":6,)"
                    R"("maxCredits":10.0,"offered":false})");
}

TEST_F(LlmChoiceRoutesTest, ExpertRefusalsStoreNothing) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Choice is checked before effort, and effort before the numbers: local:m with maxCalls 0 fails
  // on the model, High with maxCalls 0 on the effort. 51, 0.4 and 500.5 lie just outside the
  // limits. The last row also sends enabled true, which must not be saved when another field is
  // refused.
  const Case cases[] = {
      {R"({"choice":"local:m","maxCalls":0})",
       "A model on this computer cannot be the expert. Pick a Tessivar Models model or your own endpoint."},
      {R"({"choice":"custom:ep1","maxCalls":0})", "Calls per run must be between 1 and 50."},
      {R"({"choice":"custom:gone"})", "This saved endpoint model no longer exists. Reload the list."},
      {R"({"choice":"tessivar:"})", "Unknown model choice. Use tessivar:<id> or custom:<id>."},
      {R"({"choice":"other:x"})", "Unknown model choice. Use tessivar:<id> or custom:<id>."},
      {R"({"effort":"High","maxCalls":0})", "Unknown effort: High. Use off, low, medium, high, xhigh or max."},
      {R"({"maxCalls":51})", "Calls per run must be between 1 and 50."},
      {R"({"maxCredits":0.4})", "Credits per run must be between 0.5 and 500."},
      {R"({"maxCredits":500.5,"enabled":true})", "Credits per run must be between 0.5 and 500."},
  };
  auto sub = runtime::subscribe(engine_.state().events);
  std::string before = llm_file();
  std::string stored = engine_.get("/engine/v1/llm/expert", secrets_["notes"]).body;
  for (const Case& c : cases) {
    auto r = call("PUT", "/engine/v1/llm/expert", "notes", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, json::write_compact(Json{{"error", {{"code", "invalid_expert"}, {"message", c.message}}}}))
        << c.body;
  }
  EXPECT_EQ(llm_file(), before);
  EXPECT_EQ(engine_.get("/engine/v1/llm/expert", secrets_["notes"]).body, stored);
  EXPECT_TRUE(events_of(sub, "llm.expert").empty());
  // A negative count gets 422 and not the 400 that 0 and 51 get, so it is turned down apart from
  // the range check.
  EXPECT_EQ(call("PUT", "/engine/v1/llm/expert", "notes", R"({"maxCalls":-1})").status, 422);
}

TEST_F(LlmChoiceRoutesTest, ExpertPatchesAndAnnouncesItsReply) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // Fields left out or null stay as they were: the third row sends no choice and keeps ep1, and
  // its enabled null leaves true. Effort default removes the stored effort. 1 with 0.5 and 50 with
  // 500 are the limits themselves and are accepted; 500 comes back as 500.0. An empty patch
  // changes nothing yet is still published.
  const Case cases[] = {
      {R"({})", R"({"choice":{"id":"claude-haiku-5-5","kind":"tessivar"},"enabled":false,"maxCalls":6,)"
                R"("maxCredits":10.0,"offered":false})"},
      {R"({"choice":"custom:ep1","effort":" high ","maxCalls":1,"maxCredits":0.5,"enabled":true})",
       R"({"choice":{"id":"ep1","kind":"custom"},"effort":"high","enabled":true,"maxCalls":1,)"
       R"("maxCredits":0.5,"offered":false})"},
      {R"({"effort":"default","maxCalls":50,"maxCredits":500,"offered":true,"enabled":null})",
       R"({"choice":{"id":"ep1","kind":"custom"},"enabled":true,"maxCalls":50,"maxCredits":500.0,"offered":true})"},
  };
  auto sub = runtime::subscribe(engine_.state().events);
  for (const Case& c : cases) {
    auto r = call("PUT", "/engine/v1/llm/expert", "notes", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    auto published = events_of(sub, "llm.expert");
    ASSERT_EQ(published.size(), 1u) << c.body;
    EXPECT_EQ(json::write_compact(published[0]), c.reply) << c.body;
    // Read back as a different app than the one that wrote: the settings are shared, not kept per
    // caller.
    EXPECT_EQ(engine_.get("/engine/v1/llm/expert", secrets_["shellet"]).body, c.reply) << c.body;
  }
  EXPECT_NE(llm_file().find("\"ep1\""), std::string::npos);
}

}  // namespace
}  // namespace tessivar::testing
