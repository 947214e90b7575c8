// The body of a relayed answer: what the app gets, and that the booking and
// the job end once, whether the answer ends, breaks off or is dropped.
#include "road/metered_body.hpp"

#include "road/usage_guard.hpp"
#include "scripted_answer.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <string>

namespace tessivar::road {
namespace {

namespace asio = boost::asio;

using Items = testing::ScriptedAnswer;

// Feeds three scripted answers through metered_stream and metered_body, and checks what the reader
// gets, what the usage book holds and how many jobs the lifecycle counts. Each case has its own
// folder, book and lifecycle, so the expected counts start from nothing. The usage guard goes into
// the stream and the activity guard into the body around it; a coroutine then reads the body
// before the test drops it.
TEST(MeteredBody, EndsBookingThenJobOnce) {
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
  const struct {
    const char* what;
    bool broken;
    std::size_t read;  // items the app reads before it goes; 0: all
    std::size_t chunks;
  } cases[] = {
      {"to the end", false, 0, 2},
      {"broken off: the error reaches the app", true, 0, 2},
      {"dropped after one chunk", false, 1, 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto book = usage::load_from(dir.path() / "tokens.json", [] { return std::chrono::system_clock::now(); });
    auto lifecycle = std::make_shared<runtime::Lifecycle>(std::nullopt);
    std::deque<AnswerItem> items{AnswerItem(event), AnswerItem(event)};
    // The error is queued behind the two events, so the broken case too hands over 2 chunks before
    // it breaks.
    if (c.broken) items.push_back(AnswerItem(Err(net::HttpError{net::HttpErrorKind::kTransfer, "reset"})));
    UsageGuard guard(UsageRecord{.app = "quodex",
                                 .model = "custom:m",
                                 .meter = usage::StreamMeter("text/event-stream", 200, false, 4),
                                 .source = source::Custom{"m", "https://x"},
                                 .book = book,
                                 .events = runtime::EventBus()});
    auto body = metered_body(metered_stream(std::make_unique<Items>(std::move(items)), std::move(guard)),
                             runtime::ActivityGuard(lifecycle, runtime::ActivityGuard::Kind::Job));
    EXPECT_EQ(lifecycle->jobs(), 1u) << c.what;
    asio::io_context io;
    auto read = [&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
      std::size_t chunks = 0;
      // An absent item is the end of the answer, while an item that is present but holds an error
      // is the break.
      while (auto item = co_await body->next()) {
        if (!*item) co_return std::pair{chunks, true};
        ++chunks;
        if (c.read != 0 && chunks == c.read) co_return std::pair{chunks, false};
      }
      co_return std::pair{chunks, false};
    };
    auto [chunks, broke] = testing::run_coro(io, read()).value();
    EXPECT_EQ(chunks, c.chunks) << c.what;
    EXPECT_EQ(broke, c.broken) << c.what;
    // Read to its end, the body has let both go; else dropping it does.
    if (!c.broken && c.read == 0) {
      EXPECT_EQ(lifecycle->jobs(), 0u) << c.what;
      EXPECT_EQ(usage::view(*book)["rows"].size(), 1u) << c.what;
    }
    // After a full read both guards have already let go, so this must neither book a second
    // request nor end the job again.
    body.reset();
    EXPECT_EQ(lifecycle->jobs(), 0u) << c.what;
    auto rows = usage::view(*book)["rows"];
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0]["requests"], 1) << c.what;
    // An event with one content delta counts as 1 output, so the dropped case books 1 and the
    // other two book 2.
    EXPECT_EQ(rows[0]["output"], c.chunks) << c.what;
  }
}

}  // namespace
}  // namespace tessivar::road
