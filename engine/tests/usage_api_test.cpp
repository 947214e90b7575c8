/*
 * Checks the token usage book from two sides: the background flush and start-up load on state
 * built by hand, and the HTTP routes on a whole test engine. Tests feed the book straight through
 * usage::record, then look at the JSON file it is kept in, its view, or a route's reply. The task
 * and start-up tests create a TempHome first and resolve the book's path after it. The last test
 * leaves the book alone and pins the price list served beside it.
 */
#include "usage_api/usage_api.hpp"

#include "api/app_state.hpp"
#include "clients/clients.hpp"
#include "main/build_state.hpp"
#include "paths/paths.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tessivar::usage_api {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::TempHome;

// One reported measurement of 3 input and 4 output tokens. Each record call with it counts as one
// request, so the request totals below equal the number of calls.
const usage::Measured kOne = usage::Measured::reported(usage::UsageCounts{.input = 3, .output = 4});

// The task on a short interval, flushing on the blocking pool of its own
// runtime.
TEST(UsageTask, FlushesEachRoundWhenTheBookChanged) {
  // Declared before the runtime so that it is destroyed after it: the folder outlives the threads
  // that write into it.
  TempHome home;
  runtime::Runtime rt{2, 1};
  auto book = usage::load();
  // The state shares this very book, so what the test records is what the task sees. The pool is a
  // plain pointer into rt, which must therefore outlive the state's use of it.
  auto state = std::make_shared<api::AppState>(api::AppStateInit{
      .clients = std::make_shared<clients::ClientRegistry>(home.path() / "clients"),
      .lifecycle = std::make_shared<runtime::Lifecycle>(std::nullopt),
      .events = runtime::EventBus(),
      .blocking = &rt.pool(),
      .usage = book,
  });
  std::filesystem::path file = paths::engine_dir() / "usage" / "tokens.json";
  EXPECT_EQ(book->path(), file);
  runtime::spawn(rt.io().get_executor(), usage_task(state, 20ms), "usage flush");
  rt.start();
  // Polls up to 300 times, 10 ms apart, so about three seconds at worst. On a timeout it returns
  // the file as it stands, and the caller's expectation fails instead of the test hanging.
  auto wait_for = [&](std::string_view text) {
    for (int i = 0; i < 300 && slurp(file).find(text) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    return slurp(file);
  };
  usage::record(*book, "quodex", std::nullopt, "m", kOne, usage::UsageCost::free());
  EXPECT_NE(wait_for(R"("requests":1,)").find(R"("app":"quodex")"), std::string::npos);
  // Same app and model as before, so the existing row grows from 1 request to 2. Only a later
  // flush can bring that to the file, which shows the task keeps going after its first write.
  usage::record(*book, "quodex", std::nullopt, "m", kOne, usage::UsageCost::free());
  EXPECT_NE(wait_for(R"("requests":2,)").find(R"("requests":2,)"), std::string::npos);
  rt.stop();
}

// Start-up loads the book from the engine folder, the way serve and the
// test engine build their state.
TEST(UsageTask, StartUpLoadsTheBook) {
  TempHome home;
  std::filesystem::path file = paths::engine_dir() / "usage" / "tokens.json";
  // Must be written before build_state, which loads the book. The row carries today's date so that
  // it stays inside the kept days whenever the test runs.
  testing::put(file, R"({"rows":[{"day":")" + usage::today() +
                         R"(","app":"a","model":"m","input":1,"output":2,"requests":3}],"names":{"a":"A"}})");
  // Never started: the assertions need the load to be finished by the time build_state returns,
  // with no help from a running task.
  runtime::Runtime rt{2, 1};
  auto state = main::build_state(main::StateSettings{
      .auth = testing::TestEngineOptions{}.auth,
      .credentials = std::make_shared<testing::FakeCredentialStore>(),
      .events = runtime::EventBus(),
      .executor = rt.io().get_executor(),
      .blocking = &rt.pool(),
  });
  ASSERT_NE(state->usage, nullptr);
  EXPECT_EQ(state->usage->path(), file);
  nlohmann::json view = usage::view(*state->usage);
  EXPECT_EQ(view["rows"].size(), 1u);
  EXPECT_EQ(view["names"], (nlohmann::json{{"a", "A"}}));
}

// The routes on the engine's own book: a sibling's reset is refused and
// changes nothing; the hub's empties the book, the file at once, and says
// so once with empty data.
TEST(UsageRoutes, ReadAndHubOnlyReset) {
  testing::TestEngine engine;
  std::string hub = engine.add_client("hub");
  std::string app = engine.add_client("quodex");
  auto fresh = testing::json_of(engine.get("/engine/v1/usage", app).body);
  EXPECT_EQ(fresh["rows"], nlohmann::json::array());
  EXPECT_EQ(fresh["names"], nlohmann::json::object());
  EXPECT_EQ(fresh["keepDays"], 731);
  EXPECT_EQ(fresh["today"], usage::today());

  usage::record(*engine.state().usage, "quodex", std::string("Quodex"), "m", kOne, usage::UsageCost::free());
  // Subscribed before the refused reset as well, so an event wrongly sent by that one would also
  // be counted at the end.
  auto sub = runtime::subscribe(engine.state().events);
  auto refused = engine.call({"DELETE", "/engine/v1/usage", app, {}, {}, {}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":{"code":"hub_only","message":"Only Tessivar Hub can do this."}})");
  auto kept = testing::json_of(engine.get("/engine/v1/usage", app).body);
  ASSERT_EQ(kept["rows"].size(), 1u);
  EXPECT_EQ(kept["rows"][0]["requests"], 1);
  EXPECT_EQ(kept["names"], (nlohmann::json{{"quodex", "Quodex"}}));

  auto reset = engine.call({"DELETE", "/engine/v1/usage", hub, {}, {}, {}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  auto body = testing::json_of(reset.body);
  EXPECT_EQ(body["rows"], nlohmann::json::array());
  EXPECT_EQ(body["names"], nlohmann::json::object());
  EXPECT_EQ(body["keepDays"], 731);
  // Read straight after the reply with no polling, so the reset itself has to write the file;
  // leaving it to the next periodic flush would fail here.
  EXPECT_EQ(slurp(engine.state().usage->path()), R"({"rows":[],"names":{}})");
  std::vector<nlohmann::json> changed;
  // Drains what is already queued and skips other kinds of event. The comparison below then checks
  // both the count, exactly one, and the empty payload.
  while (auto next = sub.try_read())
    if (auto* e = std::get_if<runtime::EngineEvent>(&*next); e && e->kind == "usage.changed")
      changed.push_back(e->data);
  EXPECT_EQ(changed, std::vector<nlohmann::json>{nlohmann::json::object()});
}

TEST(UsageRoutes, PriceList) {
  testing::TestEngine engine;
  auto reply = engine.get("/engine/v1/prices", engine.add_client("quodex"));
  ASSERT_EQ(reply.status, 200);
  auto body = testing::json_of(reply.body);
  EXPECT_EQ(body["asOf"], "2026-10-27");
  EXPECT_EQ(body["bedrockRegional"], 1.1);
  const auto& rows = body["prices"];
  ASSERT_EQ(rows.size(), 38u);
  EXPECT_EQ(rows.front()["id"], "claude-fable-5-1");
  EXPECT_EQ(rows.back()["id"], "gpt-oss-120b");
  // Prices are written as floats, absent members as null, the threshold as
  // an integer; keys come in alphabetical order.
  std::string astra = R"({"cacheRead":null,"cacheWrite":null,"id":"gpt-6-astra","input":10.0,)"
                      R"("longContext":{"input":20.0,"output":75.0,"threshold":272000},"name":"GPT-6 Astra",)"
                      R"("note":"Prompts up to 272K tokens. Longer prompts cost $20 in / $75 out.","output":50.0,)"
                      R"("provider":"OpenAI","source":"https://openai.com/api/pricing/"})";
  // Searched as raw text because parsed JSON would hide the difference: 10 and 10.0 compare equal
  // there, and the key order on the wire is lost.
  EXPECT_NE(reply.body.find(astra), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("bedrockRegional":1.1,)"), std::string::npos);
  int anthropic_long = 0;
  for (const auto& row : rows) {
    EXPECT_TRUE(row["source"].is_string() && row["source"].get<std::string>().starts_with("https://")) << row["id"];
    if (row["provider"] == "Anthropic" && !row["longContext"].is_null()) ++anthropic_long;
  }
  // The count alone does not say which row has long-context prices, so the row at index 10 is
  // checked by id next. Adding or reordering prices means updating that index, the total and the
  // first and last ids.
  EXPECT_EQ(anthropic_long, 1);
  EXPECT_EQ(rows[10]["id"], "claude-haiku-5-5");
  EXPECT_FALSE(rows[10]["longContext"].is_null());
}

}  // namespace
}  // namespace tessivar::usage_api
