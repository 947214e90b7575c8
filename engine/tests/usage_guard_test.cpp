// The usage guard and the metered stream on scripted answers: what reaches
// the app and in which order, the moment of the booking, what is booked per
// source, and the usage events.
#include "road/usage_guard.hpp"

#include "scripted_answer.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <string>
#include <vector>

namespace tessivar::road {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

using Scripted = testing::ScriptedAnswer;

AnswerItem chunk(std::string text) { return AnswerItem(std::move(text)); }
AnswerItem broken() { return AnswerItem(Err(net::HttpError{net::HttpErrorKind::kTransfer, "reset"})); }

class UsageGuardTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<usage::UsageBook> book =
      usage::load_from(dir.path() / "tokens.json", [] { return std::chrono::system_clock::now(); });
  runtime::EventBus bus;
  runtime::EventSubscription sub = runtime::subscribe(bus);
  asio::io_context io;

  UsageGuard guard(std::string model, UsageSource source, usage::StreamMeter meter) {
    return UsageGuard(UsageRecord{.app = "quodex",
                                  .model = std::move(model),
                                  .meter = std::move(meter),
                                  .source = std::move(source),
                                  .book = book,
                                  .events = bus,
                                  .run = "r1",
                                  .label = "Draft",
                                  .task = "t9"});
  }

  std::optional<AnswerItem> pull(AnswerStream& s) { return *testing::run_coro(io, s.next()); }

  Json rows() { return usage::view(*book)["rows"]; }

  // kind and data of every event so far.
  std::vector<std::pair<std::string, Json>> events() {
    std::vector<std::pair<std::string, Json>> out;
    while (auto next = sub.try_read())
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next)) out.emplace_back(e->kind, e->data);
    return out;
  }
};

constexpr const char* kSse = "text/event-stream";

TEST_F(UsageGuardTest, PassesItemsInOrderAndBooksBeforeTheEndIsReported) {
  // The engine asked for usage: the usage-only event is read and dropped,
  // and a final event without its blank line is the meter's remainder.
  usage::StreamMeter meter(kSse, 200, true, 11);
  auto stream =
      metered_stream(std::make_unique<Scripted>(std::deque<AnswerItem>{
                         chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n"),
                         chunk("\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":7}}\n\n"),
                         chunk("data: [DONE]")}),
                     guard("qwen3:8b", source::Local{}, std::move(meter)));

  auto first = pull(*stream);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n");
  auto rest = pull(*stream);
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(**rest, "data: [DONE]");
  EXPECT_TRUE(rows().empty()) << "booked before the remainder went out";
  EXPECT_FALSE(pull(*stream).has_value());
  Json r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["input"], 5);
  EXPECT_EQ(r[0]["output"], 7);
  EXPECT_EQ(r[0]["estimated"], 0);
  EXPECT_EQ(r[0]["model"], "qwen3:8b");
  EXPECT_FALSE(pull(*stream).has_value());
  EXPECT_EQ(rows()[0]["requests"], 1) << "booked once";
}

TEST_F(UsageGuardTest, AnErrorItemPassesAndTheDropBooksWhatWasMetered) {
  usage::StreamMeter meter(kSse, 200, false, 40);
  auto stream = metered_stream(
      std::make_unique<Scripted>(std::deque<AnswerItem>{chunk("data: {\"choices\":[{\"delta\":{}}]}\n\n"), broken(),
                                                        chunk("data: {\"choices\":[{\"delta\":{}}]}\n\n")}),
      guard("qwen3:8b", source::Local{}, std::move(meter)));
  ASSERT_TRUE(*pull(*stream));
  auto error = pull(*stream);
  ASSERT_TRUE(error.has_value());
  ASSERT_FALSE(*error);
  EXPECT_EQ(error->error().message, "reset");
  EXPECT_TRUE(rows().empty()) << "an error does not end the stream by itself";
  stream.reset();
  Json r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["input"], 40);
  EXPECT_EQ(r[0]["output"], 1);
  EXPECT_EQ(r[0]["estimated"], 1);
}

TEST_F(UsageGuardTest, AnAnswerThatIsNoSuccessBooksNothing) {
  for (std::uint16_t status : {400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    usage::StreamMeter meter("application/json", status, false, 9);
    auto stream =
        metered_stream(std::make_unique<Scripted>(std::deque<AnswerItem>{chunk("{\"error\":\"no\"}")}),
                       guard("m", source::Custom{"gpt-6-luna", "https://api.example.org/v1"}, std::move(meter)));
    auto item = pull(*stream);
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "{\"error\":\"no\"}");
    EXPECT_FALSE(pull(*stream).has_value());
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(UsageGuardTest, AMovedGuardBooksOnce) {
  {
    UsageGuard first = guard("m", source::Local{}, usage::StreamMeter("application/json", 200, false, 3));
    UsageGuard second = std::move(first);
    UsageGuard third = guard("m", source::Local{}, usage::StreamMeter("application/json", 200, false, 3));
    third = std::move(second);  // the old third books here
    EXPECT_EQ(rows()[0]["requests"], 1);
  }
  EXPECT_EQ(rows()[0]["requests"], 2);
}

// One whole JSON answer per case, booked through the guard's drop.
TEST_F(UsageGuardTest, ChargesBySource) {
  const struct {
    const char* name;
    UsageSource source;
    std::string body;
    const char* cost_usd;   // the event's costUsd, as JSON
    const char* credits;    // the event's credits, as JSON
    bool unpriced;
    std::uint64_t cost_micros;
    std::uint64_t credit_milli;
  } cases[] = {
      {"local", source::Local{}, R"({"usage":{"prompt_tokens":1000000,"completion_tokens":0}})", "null", "null", false,
       0, 0},
      // $0.10 per million input tokens, under the long-context threshold.
      {"custom priced", source::Custom{"gpt-6-luna", "https://api.example.org/v1"},
       R"({"usage":{"prompt_tokens":100000,"completion_tokens":0}})", "0.01", "null", false, 10000, 0},
      {"custom unpriced", source::Custom{"my-own-model", "https://api.example.org/v1"},
       R"({"usage":{"prompt_tokens":10,"completion_tokens":2}})", "null", "null", true, 0, 0},
      {"credits", source::Tessivar{}, R"({"usage":{"prompt_tokens":1},"tessivar":{"credits":2.5004}})", "null", "2.5",
       false, 0, 2500},
      {"a half rounds away from zero", source::Tessivar{},
       R"({"usage":{"prompt_tokens":1},"tessivar":{"credits":0.0015}})", "null", "0.002", false, 0, 2},
      {"negative", source::Tessivar{}, R"({"usage":{"prompt_tokens":1},"tessivar":{"credits":-3}})", "null", "0.0",
       false, 0, 0},
      {"huge", source::Tessivar{}, R"({"usage":{"prompt_tokens":1},"tessivar":{"credits":1e300}})", "null",
       "1.8446744073709552e+16", false, 0, 18446744073709551615ull},
      {"a text", source::Tessivar{}, R"({"usage":{"prompt_tokens":1},"tessivar":{"credits":"2"}})", "null", "null",
       true, 0, 0},
      {"no report", source::Tessivar{}, R"({"usage":{"prompt_tokens":1}})", "null", "null", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    book =
        usage::load_from(dir.path() / (std::string(c.name) + ".json"), [] { return std::chrono::system_clock::now(); });
    usage::StreamMeter meter("application/json", 200, false, 0);
    meter.expect_billing = std::holds_alternative<source::Tessivar>(c.source);
    auto stream = metered_stream(std::make_unique<Scripted>(std::deque<AnswerItem>{chunk(c.body)}),
                                 guard("model-x", c.source, std::move(meter)));
    while (auto item = pull(*stream)) ASSERT_TRUE(*item);
    Json r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["costMicros"], c.cost_micros);
    EXPECT_EQ(r[0]["creditMilli"], c.credit_milli);
    EXPECT_EQ(r[0]["unpriced"], c.unpriced ? 1 : 0);
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    const Json& request = seen.back().second;
    EXPECT_EQ(seen.back().first, "usage.request");
    EXPECT_EQ(request["costUsd"], Json::parse(c.cost_usd));
    EXPECT_EQ(request["credits"], Json::parse(c.credits));
    EXPECT_EQ(request["unpriced"], c.unpriced);
    EXPECT_EQ(request["source"], source_word(c.source));
  }
}

TEST_F(UsageGuardTest, PublishesThreeEventsInOrder) {
  usage::StreamMeter meter(kSse, 200, false, 0);
  meter.expect_billing = true;
  auto stream =
      metered_stream(std::make_unique<Scripted>(std::deque<AnswerItem>{
                         chunk("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"),
                         chunk("data: {\"choices\":[],\"tessivar\":{\"credits\":1,\"source\":\"plan\",\"balance\":9.5,"
                               "\"extra\":true}}\n\n")}),
                     guard("tessivar:claude-haiku-5-5", source::Tessivar{}, std::move(meter)));
  while (auto item = pull(*stream)) ASSERT_TRUE(*item);
  auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "usage.changed");
  EXPECT_EQ(seen[0].second, Json({{"app", "quodex"}}));
  EXPECT_EQ(seen[1].first, "hosted.usage");
  EXPECT_EQ(seen[1].second, Json::parse(R"({"app":"quodex","balance":9.5,"credits":1,"included":null,
      "model":"tessivar:claude-haiku-5-5","run":"r1","source":"plan","task":"t9"})"));
  EXPECT_EQ(seen[2].first, "usage.request");
  EXPECT_EQ(seen[2].second, Json::parse(R"({"app":"quodex","billed":"plan","cacheRead":0,"cacheWrite":0,
      "costUsd":null,"credits":1.0,"estimated":true,"input":0,"label":"Draft",
      "model":"tessivar:claude-haiku-5-5","output":1,"reasoning":0,"run":"r1","source":"tessivar",
      "unpriced":false})"));
  EXPECT_TRUE(usage::view(*book)["names"].empty()) << "the label never names the app";
}

}  // namespace
}  // namespace tessivar::road
