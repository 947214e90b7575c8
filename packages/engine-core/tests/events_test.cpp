// The bus: discard without listeners, whether anyone listens, order, lag report,
// close, a wait cancelled by a racing timer losing nothing, and a read with
// a deadline.
#include "runtime/events.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessivar::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

int number(const std::optional<ReadResult>& r) { return std::get<EngineEvent>(*r).data.at("i").get<int>(); }

TEST(EventBus, EventsWithoutListenersAreDropped) {
  EventBus bus;
  publish(bus, "early", nullptr);
  auto sub = subscribe(bus);
  EXPECT_FALSE(sub.try_read().has_value());
  publish(bus, "later", {{"i", 1}});
  auto r = sub.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<EngineEvent>(*r).kind, "later");
}

// What a publisher asks before it builds a costly event: true exactly while
// some subscription is open.
TEST(EventBus, ListenedWhileASubscriptionIsOpen) {
  EventBus bus;
  EXPECT_FALSE(listened(bus));
  {
    auto first = subscribe(bus);
    auto second = subscribe(bus);
    EXPECT_TRUE(listened(bus));
    { auto gone = std::move(second); }
    EXPECT_TRUE(listened(bus)) << "one subscription is still open";
  }
  EXPECT_FALSE(listened(bus));
}

TEST(EventBus, SixHundredUnreadLoseEightyEight) {
  EventBus bus;
  auto sub = subscribe(bus);
  for (int i = 0; i < 600; ++i) publish(bus, "t", {{"i", i}});
  auto lag = sub.try_read();
  ASSERT_TRUE(lag && std::holds_alternative<Lagged>(*lag));
  EXPECT_EQ(std::get<Lagged>(*lag).missed, 88u);
  EXPECT_EQ(number(sub.try_read()), 88);  // the 89th
  for (int i = 89; i < 600; ++i) EXPECT_EQ(number(sub.try_read()), i);
  EXPECT_FALSE(sub.try_read().has_value());
}

TEST(EventBus, EachListenerReadsInOrder) {
  EventBus bus;
  auto a = subscribe(bus);
  publish(bus, "t", {{"i", 0}});
  auto b = subscribe(bus);
  publish(bus, "t", {{"i", 1}});
  EXPECT_EQ(number(a.try_read()), 0);
  EXPECT_EQ(number(a.try_read()), 1);
  EXPECT_EQ(number(b.try_read()), 1);
}

TEST(EventBus, ClosedAfterTheLastHandleAndWhatIsHeld) {
  std::optional<EventBus> bus(std::in_place);
  auto sub = subscribe(*bus);
  EventBus copy = *bus;
  publish(*bus, "t", {{"i", 7}});
  bus.reset();
  EXPECT_EQ(number(sub.try_read()), 7);
  EXPECT_FALSE(sub.try_read().has_value()) << "a handle is still alive";
  { EventBus gone = std::move(copy); }
  auto r = sub.try_read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Closed>(*r));
}

TEST(EventBus, ReadRacingATimerLosesNothing) {
  EventBus bus;
  auto sub = subscribe(bus);
  asio::io_context io;
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        // Bounded by time rather than a few rounds: a busy machine may hold
        // the publisher back for a while.
        auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
          t.expires_after(1ms);
          auto r = co_await (sub.read() || t.async_wait(asio::use_awaitable));
          if (r.index() == 0) seen.push_back(std::get<0>(r).kind);
          if (seen.size() == 3) co_return;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  std::thread publisher([&] {
    for (auto k : {"a", "b", "c"}) {
      std::this_thread::sleep_for(3ms);
      publish(bus, k, nullptr);
    }
  });
  io.run();
  publisher.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// read_until: nothing once its deadline passes, the event when one comes
// first, an earlier deadline after a later one still kept (its timer stays
// armed across reads), and events published between reads all kept.
TEST(EventBus, ReadUntilEndsAtItsDeadlineAndLosesNothing) {
  using Clock = std::chrono::steady_clock;
  EventBus bus;
  auto sub = subscribe(bus);
  asio::io_context io;
  std::vector<std::string> log;
  std::thread publisher;
  auto kind_of = [](const std::optional<ReadResult>& r) {
    return r ? std::get<EngineEvent>(*r).kind : std::string("none");
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto start = Clock::now();
        auto r = co_await sub.read_until(start + 30ms);
        log.push_back(kind_of(r));
        EXPECT_GE(Clock::now() - start, 30ms);

        publisher = std::thread([&] {
          std::this_thread::sleep_for(5ms);
          publish(bus, "a", nullptr);
        });
        log.push_back(kind_of(co_await sub.read_until(Clock::now() + 60s)));

        start = Clock::now();
        log.push_back(kind_of(co_await sub.read_until(start + 30ms)));
        EXPECT_LT(Clock::now() - start, 30s) << "the earlier deadline waited for the later one's timer";

        publish(bus, "b", nullptr);
        publish(bus, "c", nullptr);
        log.push_back(kind_of(co_await sub.read_until(Clock::now() + 60s)));
        log.push_back(kind_of(co_await sub.read_until(Clock::now() + 60s)));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  publisher.join();
  EXPECT_EQ(log, (std::vector<std::string>{"none", "a", "none", "b", "c"}));
}

}  // namespace
}  // namespace tessivar::runtime
