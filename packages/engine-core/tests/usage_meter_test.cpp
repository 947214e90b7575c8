/*
 * Feeds replies to a StreamMeter in awkward pieces and checks the bytes passed on, the token usage
 * and the billing object. What feed returns goes to the app at once and finish hands over what was
 * still held, so both joined in order are what the app sees. Usage is what the reply reported,
 * else an estimate from kPrompt and the content events counted, and missing for an error reply.
 * The tests set expect_billing before the first feed.
 */
#include "usage/meter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::usage {
namespace {

constexpr std::string_view kSse = "text/event-stream; charset=utf-8";
// Differs from every prompt count in the replies below, so an estimate cannot pass for a reported
// figure.
constexpr std::uint64_t kPrompt = 33;

std::string content(int i) {
  // The raw string ends after the w, so content(7) carries "w7". The blank line that closes the
  // event needs an ordinary literal, as a raw one would keep the backslashes.
  return R"(data: {"choices":[{"index":0,"delta":{"content":"w)" + std::to_string(i) +
         R"("}}]})"
         "\n\n";
}

constexpr std::string_view kUsageOnly = R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})"
                                        "\n\n";

std::string feed_all(StreamMeter& m, const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += m.feed(c);
  return out + m.finish();
}

TEST(StreamMeter, WatchingPassesEachChunkAsItCame) {
  // A content event cut in three, one cut inside "data:": counted once.
  std::string e = content(1);
  StreamMeter m(kSse, 200, false, kPrompt);
  EXPECT_EQ(m.feed(e.substr(0, 2)), e.substr(0, 2));
  EXPECT_EQ(m.feed(e.substr(2, 10)), e.substr(2, 10));
  EXPECT_EQ(m.feed(e.substr(12)), e.substr(12));
  EXPECT_EQ(m.finish(), "");
  EXPECT_EQ(m.usage(), Measured::estimated(kPrompt, 1));
  EXPECT_EQ(m.billing(), std::nullopt);
}

TEST(StreamMeter, FortyContentChunksAreAnEstimate) {
  // The type is recognized in capitals too. Stripping is on, but there is no usage chunk to
  // remove, and of the 41 events the [DONE] is not counted.
  StreamMeter m("TEXT/EVENT-STREAM", 200, true, kPrompt);
  std::vector<std::string> chunks;
  std::string all;
  for (int i = 0; i < 40; ++i) all += chunks.emplace_back(content(i));
  chunks.emplace_back("data: [DONE]\n\n");
  all += chunks.back();
  EXPECT_EQ(feed_all(m, chunks), all);
  EXPECT_EQ(m.usage(), Measured::estimated(kPrompt, 40));
}

TEST(StreamMeter, TheUsageChunkIsStrippedOnlyWhenTheEngineAskedForIt) {
  for (bool strip : {true, false}) {
    for (std::string_view sep : {"\n\n", "\r\n\r\n"}) {
      SCOPED_TRACE(std::string(strip ? "strip" : "keep") + (sep.size() == 2 ? " LF" : " CRLF"));
      auto with = [sep](std::string_view event) {
        // Takes off the two line feeds and puts the separator under test in their place.
        std::string e(event.substr(0, event.size() - 2));
        return e + std::string(sep);
      };
      std::string a = with(content(0));
      std::string u = with(kUsageOnly);
      std::string done = with("data: [DONE]\n\n");
      StreamMeter m(kSse, 200, strip, kPrompt);
      // The usage event arrives cut in two.
      std::string out = feed_all(m, {a + u.substr(0, 20), u.substr(20) + done});
      EXPECT_EQ(out, strip ? a + done : a + u + done);
      EXPECT_EQ(m.usage(), Measured::reported(UsageCounts{.input = 12, .output = 3}));
    }
  }
}

TEST(StreamMeter, ErrorRepliesPassUntouchedAndBookNothing) {
  // The body carries a usage object, which status 429 keeps from being booked, and ends in a byte
  // that is not valid UTF-8 and must still come through.
  std::string body = "data: {\"error\":{\"message\":\"no\"},\"usage\":{\"prompt_tokens\":1}}\n\n\xff";
  for (std::string_view type : {kSse, std::string_view("application/json")}) {
    StreamMeter m(type, 429, true, kPrompt);
    m.expect_billing = true;
    EXPECT_EQ(m.feed(body.substr(0, 7)) + m.feed(body.substr(7)), body);
    EXPECT_EQ(m.finish(), "");
    EXPECT_EQ(m.usage(), Measured::missing());
    EXPECT_EQ(m.billing(), std::nullopt);
  }
}

TEST(StreamMeter, WholeBodies) {
  // Here the counts are named input_tokens and output_tokens, unlike in the stream events. The
  // billing object is read but also stays in the body.
  std::string body = R"({"id":"x","usage":{"input_tokens":5,"output_tokens":2},"tessivar":{"credits":1.5}})";
  StreamMeter m("application/json", 200, false, kPrompt);
  m.expect_billing = true;
  EXPECT_EQ(m.feed(body.substr(0, 9)) + m.feed(body.substr(9)), body);
  EXPECT_EQ(m.finish(), "");
  EXPECT_EQ(m.usage(), Measured::reported(UsageCounts{.input = 5, .output = 2}));
  EXPECT_EQ(m.billing(), (nlohmann::json{{"credits", 1.5}}));

  // Past 8 MiB the body passes untouched and is no longer read.
  StreamMeter big("application/json", 200, false, kPrompt);
  std::string head = R"({"usage":{"input_tokens":5,"output_tokens":2},"pad":")";
  // Head and pad together fill the cap exactly, so the closing two bytes go over it. The finished
  // body would be valid JSON reporting 5 and 2, hence the estimate proves that it was not read.
  std::string pad(kMeterBodyCap - head.size(), 'x');
  EXPECT_EQ(big.feed(head).size(), head.size());
  EXPECT_EQ(big.feed(pad).size(), pad.size());
  EXPECT_EQ(big.feed("\"}"), "\"}");
  EXPECT_EQ(big.usage(), Measured::estimated(kPrompt, 0));

  StreamMeter not_json("application/json", 200, false, kPrompt);
  (void)not_json.feed("{\"usage\":");
  // Half a JSON value cannot be parsed, which leads to the estimate and not to missing usage.
  EXPECT_EQ(not_json.usage(), Measured::estimated(kPrompt, 0));
}

TEST(StreamMeter, HostedBillingChunks) {
  std::string bill_only = R"(data: {"choices":[],"tessivar":{"credits":0.25}})"
                          "\n\n";
  std::string bill_and_usage =
      R"(data: {"choices":[],"tessivar":{"credits":0.5},"usage":{"prompt_tokens":40,"completion_tokens":9}})"
      "\n\n";
  std::string bill_error = R"(data: {"choices":[],"tessivar":{"credits":0},"error":{"message":"out of credits"}})"
                           "\n\n";
  // The name stands inside the content and as a member, but that member is a string and no object.
  // The event must pass and leave the earlier billing alone, so searching for the name is not
  // enough.
  std::string not_billing = R"(data: {"choices":[{"delta":{"content":"\"tessivar\""}}],"tessivar":"x"})"
                            "\n\n";
  std::string a = content(0);

  {
    SCOPED_TRACE("a billing-only chunk, cut in two, is held back and still read");
    StreamMeter m(kSse, 200, false, kPrompt);
    m.expect_billing = true;
    // The first 15 bytes of the billing event stay inside the meter, as its kind is not yet known.
    EXPECT_EQ(m.feed(a + bill_only.substr(0, 15)), a);
    EXPECT_EQ(m.feed(bill_only.substr(15)), "");
    EXPECT_EQ(m.finish(), "");
    EXPECT_EQ(m.billing(), (nlohmann::json{{"credits", 0.25}}));
    // The 1 is the content event; the billing chunk does not count as output.
    EXPECT_EQ(m.usage(), Measured::estimated(kPrompt, 1));
  }
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "billing with usage, the engine asked" : "billing with usage, the app asked");
    StreamMeter m(kSse, 200, strip, kPrompt);
    m.expect_billing = true;
    // An app that asked for usage gets the chunk whole, billing included; otherwise it is dropped.
    // Both ways its figures are read.
    EXPECT_EQ(feed_all(m, {a, bill_and_usage, not_billing}),
              strip ? a + not_billing : a + bill_and_usage + not_billing);
    EXPECT_EQ(m.billing(), (nlohmann::json{{"credits", 0.5}}));
    EXPECT_EQ(m.usage(), Measured::reported(UsageCounts{.input = 40, .output = 9}));
  }
  {
    SCOPED_TRACE("a billing chunk with an error reaches the app; an unfinished last one is passed on");
    StreamMeter m(kSse, 200, true, kPrompt);
    m.expect_billing = true;
    std::string tail = R"(data: {"choices":[],"tessivar":{"credits":2}})";
    EXPECT_EQ(feed_all(m, {bill_error, tail}), bill_error + tail);
    // The tail was read although no blank line closed it, and its 2 stands in place of the 0 from
    // the error chunk.
    EXPECT_EQ(m.billing(), (nlohmann::json{{"credits", 2}}));
  }
  {
    SCOPED_TRACE("without expect_billing the member is content like any other");
    StreamMeter m(kSse, 200, false, kPrompt);
    EXPECT_EQ(feed_all(m, {bill_only}), bill_only);
    EXPECT_EQ(m.billing(), std::nullopt);
  }
}

TEST(StreamMeter, TheLastEventWithoutItsBlankLine) {
  std::string last = R"(data: {"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":1}})";
  StreamMeter watching(kSse, 200, false, kPrompt);
  EXPECT_EQ(watching.feed(last), last);
  EXPECT_EQ(watching.finish(), "");
  EXPECT_EQ(watching.usage(), Measured::reported(UsageCounts{.input = 4, .output = 1}));

  StreamMeter stripping(kSse, 200, true, kPrompt);
  EXPECT_EQ(stripping.feed(last), "");
  // Stripping removes finished events only. This one was held because its end had not come, so
  // finish gives it back instead of losing it, and its usage counts all the same.
  EXPECT_EQ(stripping.finish(), last);
  EXPECT_EQ(stripping.usage(), Measured::reported(UsageCounts{.input = 4, .output = 1}));
}

}  // namespace
}  // namespace tessivar::usage
