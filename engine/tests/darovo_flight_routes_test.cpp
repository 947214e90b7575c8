// The flight routes over real HTTP on flights the test saves or queues: the
// list with its query, the summary value against the whole record, and the
// refusals, byte for byte; Darovo and the hub alone read them.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_bots.hpp"
#include "json/instances.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tessivar::darovo_api {
namespace {

using namespace testing;
using records::FlightMode;
using records::FlightStatus;

// Trigger for the flights these tests save by hand. The summary shows its type alone, "manual",
// while the whole record shows type and caller and leaves the null data out.
const records::FlightTrigger kByHub{.type = "manual", .data = nullptr, .by = "hub"};

// A flight of the plan, changed by `edit` and saved.
records::Flight saved_flight(api::AppState& state, const records::FlightPlan& plan,
                             const std::function<void(records::Flight&)>& edit) {
  // The record must exist before `edit` runs, because the edits work out their times from the
  // queued_at that create set. A failed create gives back an empty record after the expectation
  // has been noted, so nothing dereferences it.
  auto flight = darovo::flights::create(*state.darovo, plan, FlightMode::Live, kByHub);
  EXPECT_TRUE(flight);
  if (!flight) return {};
  edit(*flight);
  EXPECT_TRUE(darovo::flights::save(*state.darovo, *flight));
  return *flight;
}

// Ends a flight 1 ms after it was queued. Pruning needs an ended flight, and the bulk flights use
// the same edit so that they count as finished.
void landed(records::Flight& f) {
  f.status = FlightStatus::Landed;
  f.started_at = f.queued_at;
  f.ended_at = f.queued_at + 1;
}

// Each id is followed by a space, the last one too, which is the form `first` builds below. One
// string comparison thus covers both the number of flights and their order.
std::string ids_of(const std::string& body) {
  auto value = nlohmann::json::parse(body);
  std::string out;
  for (const auto& f : value.at("flights")) out += f.at("id").get<std::string>() + " ";
  return out;
}

TEST(DarovoFlightRoutes, ListAndReadFlights) {
  TestEngine engine;
  api::AppState& state = engine.state();
  std::string secret = engine.add_client("darovo");

  // Pruned first, while it is the only ended flight.
  auto old_bot = add_bot(state, "old");
  records::Flight pruned = saved_flight(state, old_bot, landed);
  // The time passed in stands for now. The flight ended at queued_at + 1, so at queued_at +
  // kKeptMs + 10 it lies 9 ms past the kept span.
  darovo::flights::prune(*state.darovo, pruned.queued_at + darovo::flights::kKeptMs + 10);

  auto bulk = add_bot(state, "bulk");
  std::vector<std::string> bulk_ids;
  // 505 is more than the 500 flights a list holds at the most, so the row with limit=1000 can show
  // the cap. With the two flights below, 507 remain.
  for (int i = 0; i < 505; ++i) bulk_ids.push_back(saved_flight(state, bulk, landed).id);
  auto beta = add_bot(state, "beta");
  // The flight's own tokens, 10 and 20, differ on purpose from the 3 and 4 of its first step. The
  // expected bodies then show that the totals come from the flight and are not summed over its
  // steps.
  records::Flight waiting = saved_flight(state, beta, [](records::Flight& f) {
    f.status = FlightStatus::NeedsYou;
    f.started_at = f.queued_at + 5;
    f.steps = {{.step_id = "s1",
                .status = "ok",
                .started_at = f.queued_at + 5,
                .ended_at = f.queued_at + 6,
                .input = {{"q", "x"}},
                .tokens = {3, 4}},
               {.step_id = "s2", .status = "waiting"}};
    f.tokens = {10, 20};
    f.question = {{"text", "Go?"}};
  });
  auto alpha = add_bot(state, "alpha");
  // Goes through the real queue instead of `saved_flight`. No starter runs here, so the flight
  // keeps its queued status, without start time or steps, for all the checks below.
  auto queued = queue_flight(state, alpha, FlightMode::Test, {.type = "test", .data = nullptr, .by = "darovo"});
  ASSERT_TRUE(queued);

  std::vector<std::string> newest = bulk_ids;
  newest.push_back(waiting.id);
  newest.push_back(queued->id);
  // Sorting through reverse iterators puts the greatest id first. Ids decide the order, so flights
  // queued within the same millisecond still have one definite place in the list.
  std::sort(newest.rbegin(), newest.rend());
  // Expected ids of the newest n flights. It indexes without a check, so n must stay within the
  // 507 collected ids; the largest used is 500.
  auto first = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += newest[i] + " ";
    return out;
  };

  std::string q = std::to_string(queued->queued_at);
  // The summary has its keys in alphabetical order, counts the steps instead of listing them and
  // reduces the trigger to its type. A flight that has not started has no startedAt key at all.
  std::string queued_value =
      R"({"botId":"alpha","botName":"Bot alpha","id":")" + queued->id + R"(","mode":"test","queuedAt":)" + q +
      R"(,"status":"queued","steps":0,"tokens":{"input":0,"output":0},"trigger":"test","version":1})";
  std::string w = std::to_string(waiting.queued_at);
  std::string w5 = std::to_string(waiting.queued_at + 5);
  std::string w6 = std::to_string(waiting.queued_at + 6);
  std::string waiting_value =
      R"({"botId":"beta","botName":"Bot beta","id":")" + waiting.id + R"(","mode":"live","queuedAt":)" + w +
      R"(,"startedAt":)" + w5 +
      R"(,"status":"needs_you","steps":2,"tokens":{"input":10,"output":20},"trigger":"manual","version":1})";
  const std::string kRefusal = "Failed to deserialize query string: ";

  // An empty `ids` or `body` switches that check off. The rows with a 400 leave `ids` empty, as
  // their plain text would not parse as JSON in `ids_of`. The rows fix the range: 50 without a
  // limit, 0 raised to 1, 1000 lowered to 500.
  const struct {
    std::string query;
    int status;
    std::string ids;   // the listed ids, newest first
    std::string body;  // when given, the whole body
  } lists[] = {
      {"", 200, first(50), ""},
      {"?limit=0", 200, first(1), ""},
      {"?limit=7", 200, first(7), ""},
      {"?limit=1000", 200, first(500), ""},
      {"?other=1&limit=2", 200, first(2), ""},
      {"?limit=-1", 400, "", kRefusal + "limit: invalid digit found in string"},
      {"?limit=ten", 400, "", kRefusal + "limit: invalid digit found in string"},
      {"?limit=", 400, "", kRefusal + "limit: cannot parse integer from empty string"},
      {"?limit=1&limit=2", 400, "", kRefusal + "duplicate field `limit`"},
      {"?bot=alpha&bot=beta", 400, "", kRefusal + "duplicate field `bot`"},
      {"?bot=alpha", 200, "", R"({"flights":[)" + queued_value + "]}"},
      {"?bot=beta&limit=0", 200, "", R"({"flights":[)" + waiting_value + "]}"},
      {"?bot=nobody", 200, "", R"({"flights":[]})"},
      {"?bot=old", 200, "", R"({"flights":[]})"},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.query);
    HttpReply reply = engine.get("/engine/v1/darovo/flights" + c.query, secret);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) EXPECT_EQ(reply.body, c.body);
    if (!c.ids.empty()) EXPECT_EQ(ids_of(reply.body), c.ids);
  }

  std::string not_found = R"({"error":{"code":"not_found","message":"There is no flight with this id."}})";
  // Unlike the summary, the whole record writes its keys in the record's own order. The second
  // step has no times and no input, so those keys are missing, yet its zero tokens are written.
  std::string whole =
      R"({"id":")" + waiting.id +
      R"(","botId":"beta","botName":"Bot beta","version":1,"mode":"live","trigger":{"type":"manual","by":"hub"},"status":"needs_you","queuedAt":)" +
      w + R"(,"startedAt":)" + w5 + R"(,"steps":[{"stepId":"s1","status":"ok","startedAt":)" + w5 + R"(,"endedAt":)" +
      w6 +
      R"(,"input":{"q":"x"},"tokens":{"input":3,"output":4}},{"stepId":"s2","status":"waiting","tokens":{"input":0,"output":0}}],"tokens":{"input":10,"output":20},"question":{"text":"Go?"}})";
  std::string queued_whole =
      R"({"id":")" + queued->id +
      R"(","botId":"alpha","botName":"Bot alpha","version":1,"mode":"test","trigger":{"type":"test","by":"darovo"},"status":"queued","queuedAt":)" +
      q + R"(,"steps":[],"tokens":{"input":0,"output":0}})";
  // The last id carries encoded slashes, so it arrives as one path segment and not as a longer
  // route. It gets the same 404 as an id that does not exist, and so does the pruned flight.
  const struct {
    std::string id;
    int status;
    std::string body;
  } reads[] = {
      {waiting.id, 200, whole},    {queued->id, 200, queued_whole},
      {pruned.id, 404, not_found}, {"f0000000000001-abcdef", 404, not_found},
      {"nope", 404, not_found},    {"f..%2F..%2Fbots", 404, not_found},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.id);
    HttpReply reply = engine.get("/engine/v1/darovo/flights/" + c.id, secret);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 200) EXPECT_EQ(reply.header("content-type"), "application/json");
  }

  // The hub reads them too; any other app is refused before anything is read.
  EXPECT_EQ(engine.get("/engine/v1/darovo/flights/" + waiting.id, engine.add_client("hub")).body, whole);
  const std::string other = engine.add_client("notes");
  const std::string refused =
      R"({"error":{"code":"darovo_only","message":"Only Tessivar Darovo and the Hub can do this."}})";
  // The last path would be a 400 for Darovo. Its 403 here shows that the caller is checked before
  // the query is parsed.
  for (const std::string& path : {std::string("/engine/v1/darovo/flights"), "/engine/v1/darovo/flights/" + waiting.id,
                                  std::string("/engine/v1/darovo/flights?limit=ten")}) {
    SCOPED_TRACE(path);
    HttpReply reply = engine.get(path, other);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, refused);
  }
}

}  // namespace
}  // namespace tessivar::darovo_api
