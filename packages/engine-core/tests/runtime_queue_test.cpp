// The in-process queue as a table of steps on one queue: order, the end
// once every sender copy is gone, the receiver's close, the bound's wait,
// and cancelled waits, which give nothing, throw nothing and lose nothing.
#include "runtime/queue.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class Op {
  kSend,        // send(value) == ok
  kPush,        // push(value) == ok, finished at once
  kPushWaits,   // push(value) waits; the next step that takes frees it
  kCopy,        // one more sender, a copy of the first
  kDropFirst,   // the first sender goes
  kDropCopy,    // the copy goes
  kClose,       // the receiver closes
  kNext,        // next() == want, at once
  kNextWaits,   // next() waits; cancelled, it gives nothing
  kTryNext,     // try_next() == want
  kPushLanded,  // the waiting push has finished with ok
  kEnded,       // ended() == ok
};

struct Step {
  Op op;
  std::optional<int> value = std::nullopt;  // what is sent, or wanted
  bool ok = true;
};

asio::awaitable<void> take(Receiver<int>& r, std::optional<std::optional<int>>& out) { out = co_await r.next(); }
asio::awaitable<void> put(const Sender<int>& s, int v, std::optional<bool>& out) { out = co_await s.push(v); }

struct Rig {
  asio::io_context io;
  asio::cancellation_signal cancel_next;
  asio::cancellation_signal cancel_push;
  std::optional<bool> pushed;
  bool threw = false;
  void spawn(asio::awaitable<void> task, asio::cancellation_signal& signal) {
    asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e) {
                     if (e) threw = true;
                   }));
    io.restart();
    io.poll();
  }
};

void run_steps(std::size_t bound, const std::vector<Step>& steps) {
  auto [first, receiver] = make_queue<int>(bound);
  std::optional<Sender<int>> copy;
  Rig rig;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::kSend: EXPECT_EQ(first.send(*s.value), s.ok); break;
      case Op::kPush: {
        std::optional<bool> done;
        rig.spawn(put(first, *s.value, done), rig.cancel_push);
        EXPECT_EQ(done, std::optional<bool>(s.ok));
        break;
      }
      case Op::kPushWaits:
        rig.spawn(put(first, *s.value, rig.pushed), rig.cancel_push);
        EXPECT_FALSE(rig.pushed.has_value()) << "waits for room";
        break;
      case Op::kPushLanded:
        rig.io.restart();
        rig.io.poll();
        EXPECT_EQ(rig.pushed, std::optional<bool>(s.ok));
        break;
      case Op::kCopy: copy.emplace(first); break;
      case Op::kDropFirst: first.reset(); break;
      case Op::kDropCopy: copy.reset(); break;
      case Op::kClose: receiver.close(); break;
      case Op::kNext: {
        std::optional<std::optional<int>> got;
        rig.spawn(take(receiver, got), rig.cancel_next);
        ASSERT_TRUE(got.has_value()) << "answers at once";
        EXPECT_EQ(*got, s.value);
        break;
      }
      case Op::kNextWaits: {
        std::optional<std::optional<int>> got;
        rig.spawn(take(receiver, got), rig.cancel_next);
        EXPECT_FALSE(got.has_value()) << "waits";
        rig.cancel_next.emit(asio::cancellation_type::terminal);
        rig.io.restart();
        rig.io.run_for(5s);
        ASSERT_TRUE(got.has_value()) << "a cancelled wait ends";
        EXPECT_EQ(*got, std::nullopt);
        break;
      }
      case Op::kTryNext: EXPECT_EQ(receiver.try_next(), s.value); break;
      case Op::kEnded: EXPECT_EQ(receiver.ended(), s.ok); break;
    }
  }
  EXPECT_FALSE(rig.threw);
}

TEST(RuntimeQueue, Steps) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in order, then waiting",
       kUnbounded,
       {{Op::kSend, 1}, {Op::kSend, 2}, {Op::kNext, 1}, {Op::kTryNext, 2}, {Op::kTryNext}, {Op::kNextWaits}}},
      {"a cancelled wait loses nothing",
       kUnbounded,
       {{Op::kNextWaits},
        {Op::kSend, 7},
        {Op::kNext, 7},
        {Op::kNextWaits},
        {Op::kNextWaits},
        {Op::kSend, 8},
        {Op::kNext, 8}}},
      {"the end comes after what was sent, once every copy is gone",
       kUnbounded,
       {{Op::kCopy},
        {Op::kSend, 1},
        {Op::kDropFirst},
        {Op::kEnded, {}, false},
        {Op::kNext, 1},
        {Op::kNextWaits},
        {Op::kDropCopy},
        {Op::kEnded, {}, true},
        {Op::kNext},
        {Op::kNext}}},
      {"a closed queue refuses and drops",
       kUnbounded,
       {{Op::kSend, 1}, {Op::kClose}, {Op::kSend, 2, false}, {Op::kEnded, {}, true}, {Op::kNext}, {Op::kTryNext}}},
      {"the bound holds a push until an item is taken",
       1,
       // A send passes the bound, so the push lands only once both are taken.
       {{Op::kPush, 1},
        {Op::kPushWaits, 2},
        {Op::kSend, 3},
        {Op::kNext, 1},
        {Op::kNext, 3},
        {Op::kPushLanded},
        {Op::kNext, 2}}},
      {"a close frees a waiting push, refused",
       1,
       {{Op::kPush, 1}, {Op::kPushWaits, 2}, {Op::kClose}, {Op::kPushLanded, {}, false}, {Op::kPush, 3, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_steps(c.bound, c.steps);
  }
}

// A sender on another thread: every item arrives once, in order, then the end.
TEST(RuntimeQueue, ASenderOnAnotherThread) {
  auto [sender, receiver] = make_queue<int>(4);
  std::thread producer([s = std::move(sender)]() mutable {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](Sender<int> out) -> asio::awaitable<void> {
          for (int i = 0; i < 1000; ++i) co_await out.push(i);
        }(std::move(s)),
        [](std::exception_ptr) {});
    io.run();
  });
  asio::io_context io;
  std::vector<int> got;
  asio::co_spawn(
      io,
      [](Receiver<int>& in, std::vector<int>& out) -> asio::awaitable<void> {
        while (auto v = co_await in.next()) out.push_back(*v);
      }(receiver, got),
      [](std::exception_ptr) {});
  io.run_for(20s);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace tessivar::runtime
