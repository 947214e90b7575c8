// The GPU lease queue on a manual clock: the grant pass as a table of
// scenarios, then the recent list, reclaim, loading notes and the events.
#include "gpu/gpu.hpp"

#include "runtime/events.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::gpu {
namespace {

using namespace std::chrono_literals;
using K = GpuKind;
using P = GpuPriority;

// Where the manual wall clock starts. Timestamps are this plus the time a test has added, so they
// can be compared exactly: a lease finished after steps of 300 ms and 200 ms has finished_at equal
// to kUnixStart + 500.
constexpr std::uint64_t kUnixStart = 1'700'000'000'000;

// A queue on a clock that moves only when the test says so, with the
// tickets it handed out by name.
struct World {
  Instant origin = std::chrono::steady_clock::now();
  // Shared because the clock functions copy the pointer, not the time: one change to *now moves
  // both the steady and the wall clock the queue reads.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(origin);
  runtime::EventBus bus;
  QueueHandle queue;
  // Owning the ticket keeps its lease alive; erasing an entry ends the lease.
  std::map<std::string, std::unique_ptr<GpuTicket>> tickets;
  // Entries stay after their ticket is dropped, so finished leases in the recent list can still be
  // named.
  std::map<std::string, std::string> ids;  // name to lease id
  boost::asio::io_context io;

  World() {
    GpuQueueConfig config;
    config.clock.now = [n = now] { return *n; };
    config.clock.unix_ms = [n = now, o = origin] {
      return kUnixStart +
             static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*n - o).count());
    };
    // No executor is passed, so tests deliver the wake-ups themselves through wake(). Only the
    // clock is set, which leaves patience and linger at the defaults the scenarios count on.
    queue = new_queue(bus, config);
  }

  std::string name_of(const std::string& id) const {
    for (const auto& [name, i] : ids)
      if (i == id) return name;
    // An unknown id stays visible in the failure message instead of passing for a known name.
    return "?" + id;
  }
  std::vector<std::string> names(const std::vector<GpuQueueEntry>& entries) const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(name_of(e.id));
    return out;
  }
  // The switched-from kind of a granted lease; its wait completes at once.
  std::optional<GpuKind> switched(const std::string& name) {
    // Two layers of optional: the outer one is empty if the wait did not end within a real second,
    // the inner one if the grant switched from no other kind. The wait can be taken once per
    // ticket; a second one ends with no kind.
    auto r = testing::run_coro(io, wait_granted(*tickets.at(name)), 1s);
    EXPECT_TRUE(r) << name << ": the wait did not end";
    return r ? *r : std::nullopt;
  }
};

using Step = std::function<void(World&)>;

// Steps capture by value, since they run long after the call that built them. An empty model means
// a request without one. The ticket has to go into the map, or it would be destroyed here and its
// lease with it.
Step q(std::string name, K kind, P prio, std::string model = {}, bool resident = false) {
  return [=](World& w) {
    LeaseDetails d;
    if (!model.empty()) d.model = model;
    d.resident = resident;
    auto t = std::make_unique<GpuTicket>(enqueue(w.queue, kind, prio, "app", name, d, false));
    w.ids[name] = t->id();
    w.tickets[name] = std::move(t);
  };
}
// Ends the lease by destroying its ticket: a running one is recorded as Done, a waiting one as
// Cancelled.
Step drop(std::string name) {
  return [=](World& w) { w.tickets.erase(name); };
}
// Moves the clock without telling the queue; a wake() or another request has to follow before a
// time limit shows its effect.
Step after(std::chrono::milliseconds d) {
  return [=](World& w) { *w.now += d; };
}
Step wake() {
  return [](World& w) { on_timer(w.queue, *w.now); };
}
// Expects the clearing to succeed, so use it only once no lease is running or waiting.
Step clear() {
  return [](World& w) { EXPECT_TRUE(clear_if_idle(w.queue)); };
}
// The waiter gives up but keeps its ticket: a grant would reach nobody.
Step withdraw(std::string name) {
  // The returned wait is destroyed at once without being run, which leaves the later grant without
  // a receiver.
  return [=](World& w) { (void)wait_granted(*w.tickets.at(name)); };
}
Step active(std::vector<std::string> names) {
  return [=](World& w) { EXPECT_EQ(w.names(snapshot(w.queue).active), names) << "active"; };
}
Step waiting(std::vector<std::string> names) {
  return [=](World& w) { EXPECT_EQ(w.names(snapshot(w.queue).queue), names) << "waiting"; };
}
Step holding(bool h) {
  return [=](World& w) { EXPECT_EQ(snapshot(w.queue).holding, h) << "holding"; };
}
// Takes the ticket's wait, so a scenario can ask this once per name.
Step switched(std::string name, std::optional<K> from) {
  return [=](World& w) { EXPECT_EQ(w.switched(name), from) << name << " switched from"; };
}
Step owner(std::optional<K> kind, std::optional<std::string> model) {
  return [=](World& w) {
    auto s = snapshot(w.queue);
    EXPECT_EQ(s.owner, kind) << "owner";
    EXPECT_EQ(s.owner_model, model) << "owner model";
  };
}
// A lease granted without queuing has no position, hence the optional for active ones. Waiting
// leases count from 1, so the 0 put in for a missing position cannot match a valid expectation.
Step positions(std::vector<std::optional<std::uint64_t>> active_pos, std::vector<std::uint64_t> waiting_pos) {
  return [=](World& w) {
    auto s = snapshot(w.queue);
    std::vector<std::optional<std::uint64_t>> a, wq;
    for (const auto& e : s.active) a.push_back(e.position);
    std::vector<std::uint64_t> got;
    for (const auto& e : s.queue) got.push_back(e.position.value_or(0));
    EXPECT_EQ(a, active_pos) << "active positions";
    EXPECT_EQ(got, waiting_pos) << "waiting positions";
  };
}
// Both lists run from the newest finished lease to the oldest.
Step recent(std::vector<std::string> names, std::vector<GpuOutcome> outcomes) {
  return [=](World& w) {
    auto s = snapshot(w.queue);
    std::vector<std::string> got;
    std::vector<GpuOutcome> got_outcomes;
    for (const auto& r : s.recent) {
      got.push_back(w.name_of(r.id));
      got_outcomes.push_back(r.outcome);
    }
    EXPECT_EQ(got, names) << "recent";
    EXPECT_EQ(got_outcomes, outcomes) << "outcomes";
  };
}

// Steps act and check in the order written, so a check sees the state left by the steps before it.
struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

// The default patience is 20 s. With a1 running model A and b queued for B at 0, a2 may still join
// at 19,999 ms, but a3 at 20,000 ms has to wait behind b. Once a1 and a2 are gone, b is granted
// without a hold, because its patience is used up.
TEST(GpuQueueTest, GrantPassScenarios) {
  // The default linger is 5 s from the end of the model's last lease: after a1 is dropped, b is
  // still waiting at 2000 + 2999 ms and runs at 5000. The earlier limit wins: with b queued at 0
  // and a1 dropped at 18,000, the linger would last until 23,000, but b's patience ends the hold
  // at 20,000. In the withdrawn case the owner stays Image and b leaves no record, even when its
  // ticket is dropped later.
  const Scenario scenarios[] = {
      {"another kind waits for the GPU and learns who held it",
       {q("a", K::Llm, P::Interactive), q("i", K::Image, P::Image), active({"a"}), waiting({"i"}), drop("a"),
        active({"i"}), switched("i", K::Llm), owner(K::Image, std::nullopt)}},
      {"the owner's kind joins; the first grant switched from nothing",
       {q("i1", K::Image, P::Image), q("i2", K::Image, P::Image), active({"i1", "i2"}), switched("i1", std::nullopt),
        switched("i2", std::nullopt)}},
      {"requests for the loaded model pass a switch only within its patience",
       {q("a1", K::Llm, P::Interactive, "A"), q("b", K::Llm, P::Interactive, "B"), waiting({"b"}), after(19'999ms),
        q("a2", K::Llm, P::Interactive, "A"), active({"a1", "a2"}), after(1ms), q("a3", K::Llm, P::Interactive, "A"),
        waiting({"b", "a3"}), drop("a1"), drop("a2"), active({"b"}), waiting({"a3"}), holding(false),
        switched("b", std::nullopt), owner(K::Llm, "B")}},
      {"a free GPU is held for the loaded model until its linger ends",
       {q("a1", K::Llm, P::Interactive, "A"), drop("a1"), after(2000ms), q("b", K::Llm, P::Interactive, "B"),
        waiting({"b"}), holding(true), after(2999ms), wake(), waiting({"b"}), after(1ms), wake(), active({"b"}),
        holding(false)}},
      {"the hold ends at the switch's patience when that comes first",
       {q("a1", K::Llm, P::Interactive, "A"), q("b", K::Llm, P::Interactive, "B"), after(18'000ms), drop("a1"),
        holding(true), after(1999ms), wake(), waiting({"b"}), after(1ms), wake(), active({"b"})}},
      {"during a hold, only an equally urgent request for the loaded model goes first",
       {q("a1", K::Llm, P::Interactive, "A"), drop("a1"), after(1000ms), q("b", K::Llm, P::Interactive, "B"),
        q("c", K::Llm, P::Background, "A"), waiting({"b", "c"}), q("d", K::Llm, P::Interactive, "A"), active({"d"}),
        waiting({"b", "c"})}},
      {"a resident request is never held",
       {q("a1", K::Llm, P::Interactive, "A"), drop("a1"), q("b", K::Llm, P::Interactive, "B", true), active({"b"}),
        holding(false), owner(K::Llm, "B")}},
      {"an llm request without a model runs beside llm work",
       {q("a1", K::Llm, P::Interactive, "A"), q("n", K::Llm, P::Background), active({"a1", "n"}), owner(K::Llm, "A")}},
      {"a head that cannot run blocks the leases behind it",
       {q("a1", K::Llm, P::Interactive, "A"), q("i", K::Image, P::Image), q("c", K::Llm, P::Background, "A"),
        active({"a1"}), waiting({"i", "c"}), positions({std::nullopt}, {1, 2})}},
      {"priorities, then queuing order; numbers kept after the grant",
       {q("x", K::Image, P::Image), q("bg", K::Llm, P::Background), q("vid", K::Llm, P::Video),
        q("img", K::Llm, P::Image), q("int1", K::Llm, P::Interactive), q("int2", K::Llm, P::Interactive),
        waiting({"int1", "int2", "img", "vid", "bg"}), positions({std::nullopt}, {1, 2, 3, 4, 5}), drop("x"),
        active({"int1", "int2", "img", "vid", "bg"}), positions({1, 2, 3, 4, 5}, {}), switched("int1", K::Image),
        switched("bg", std::nullopt)}},
      {"a dropped waiting lease is cancelled and those behind move up",
       {q("x", K::Image, P::Image), q("b", K::Llm, P::Interactive), q("c", K::Llm, P::Interactive), drop("b"),
        waiting({"c"}), positions({std::nullopt}, {1}), recent({"b"}, {GpuOutcome::Cancelled})}},
      {"a grant that reaches nobody is withdrawn without a record",
       {q("x", K::Image, P::Image), q("b", K::Llm, P::Interactive, "B"), withdraw("b"), drop("x"), active({}),
        waiting({}), owner(K::Image, std::nullopt), drop("b"), recent({"x"}, {GpuOutcome::Done})}},
      {"after the llm owner is cleared a new model runs without a hold",
       {q("a1", K::Llm, P::Interactive, "A"), drop("a1"), clear(), owner(std::nullopt, std::nullopt),
        q("b", K::Llm, P::Interactive, "B"), active({"b"}), switched("b", std::nullopt)}},
      {"clearing keeps an image owner",
       {q("i", K::Image, P::Image), drop("i"), clear(), owner(K::Image, std::nullopt)}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    // A new queue and clock for each scenario. The checks are not fatal, so later steps still run
    // after a failure; look at the first one reported.
    World w;
    for (const auto& step : s.steps) step(w);
  }
}

// Both leases are queued at 0. The image lease x runs at once, so b waits; b is dropped at 300 ms,
// having waited 300 and run 0, and x at 500 ms, having run 500 and waited 0.
TEST(GpuQueueTest, FinishedLeasesAreTimedAndKeptNewestFirst) {
  World w;
  q("x", K::Image, P::Image)(w);
  q("b", K::Llm, P::Interactive)(w);
  after(300ms)(w);
  drop("b")(w);  // never granted: cancelled
  after(200ms)(w);
  drop("x")(w);  // ran 500 ms
  auto s = snapshot(w.queue);
  ASSERT_EQ(s.recent.size(), 2u);
  EXPECT_EQ(s.recent[0].outcome, GpuOutcome::Done);
  EXPECT_EQ(s.recent[0].ran_ms, 500u);
  EXPECT_EQ(s.recent[0].waited_ms, 0u);
  EXPECT_EQ(s.recent[0].finished_at, kUnixStart + 500);
  EXPECT_EQ(s.recent[1].outcome, GpuOutcome::Cancelled);
  EXPECT_EQ(s.recent[1].ran_ms, 0u);
  EXPECT_EQ(s.recent[1].waited_ms, 300u);

  // Together with x and b this makes 27 finished leases. Only the newest 20 are kept, so n24 is at
  // the front and n5 at the back.
  for (int i = 0; i < 25; ++i) {
    q("n" + std::to_string(i), K::Image, P::Image)(w);
    drop("n" + std::to_string(i))(w);
  }
  s = snapshot(w.queue);
  ASSERT_EQ(s.recent.size(), 20u);
  EXPECT_EQ(w.name_of(s.recent.front().id), "n24");
  EXPECT_EQ(w.name_of(s.recent.back().id), "n5");
}

// Labels are cut to 120 characters, not bytes: 119 letters and a two-byte character fit whole, and
// only the z after them goes. A cut at 120 bytes would split that character and leave invalid
// UTF-8.
TEST(GpuQueueTest, LeaseFieldsAndStatusObject) {
  World w;
  std::string long_label(130, 'x');
  long_label += "\xc3\xa9";  // past the cut
  LeaseDetails d{"m:7b", "Model Seven", "run-1", false};
  GpuTicket t = enqueue(w.queue, K::Llm, P::Background, "quodex", std::string(119, 'a') + "\xc3\xa9z", d, true);
  // The prefix gpu_ and 32 more characters.
  EXPECT_EQ(t.id().size(), 36u);
  EXPECT_TRUE(t.id().starts_with("gpu_"));
  auto s = snapshot(w.queue);
  ASSERT_EQ(s.active.size(), 1u);
  EXPECT_EQ(s.active[0].label, std::string(119, 'a') + "\xc3\xa9");
  auto status = status_json(s);
  EXPECT_EQ(status["owner"], "llm");
  EXPECT_EQ(status["ownerModel"], "m:7b");
  EXPECT_EQ(status["ownerModelName"], "Model Seven");
  EXPECT_EQ(status["active"][0]["run"], "run-1");
  EXPECT_EQ(status["active"][0]["grantedAt"], kUnixStart);
  // A lease granted at once has a position of null, while loading and model are left out
  // altogether when there is nothing to show.
  EXPECT_TRUE(status["active"][0]["position"].is_null());
  EXPECT_FALSE(status["active"][0].contains("loading"));

  // Waits behind the running llm lease, so it appears under queue.
  GpuTicket i = enqueue(w.queue, K::Image, P::Image, "pallex", long_label, {}, false);
  status = status_json(snapshot(w.queue));
  EXPECT_EQ(status["queue"][0]["label"], std::string(120, 'x'));
  EXPECT_FALSE(status["queue"][0].contains("model"));

  World fresh;
  status = status_json(snapshot(fresh.queue));
  // Compares the whole text, so a key added to or dropped from the idle status fails here. An idle
  // queue shows owner and ownerModel as null but has no ownerModelName.
  EXPECT_EQ(status.dump(), R"({"active":[],"holding":false,"owner":null,"ownerModel":null,"queue":[],"recent":[]})");
}

// Silence counts from the last heartbeat, not from the grant. The heartbeat at 30 s means that
// 59,999 ms later the lease is still kept, though it was granted 89,999 ms ago; one more
// millisecond reaches the limit, which is inclusive.
TEST(GpuQueueTest, ReclaimTakesOnlySilentOutsideLeases) {
  World w;
  GpuTicket outside = enqueue(w.queue, K::Image, P::Image, "pallex", "", {}, true);
  // Its last argument is false, so this lease is never reclaimed, not even after ten silent hours.
  GpuTicket inside = enqueue(w.queue, K::Image, P::Image, "engine", "", {}, false);
  *w.now += 30s;
  EXPECT_TRUE(heartbeat(w.queue, outside.id()));
  *w.now += 59'999ms;
  EXPECT_TRUE(reclaim(w.queue, 60s).empty());
  *w.now += 1ms;
  EXPECT_EQ(reclaim(w.queue, 60s), std::vector<std::string>{outside.id()});
  // A false heartbeat is how the holder learns that its lease has ended.
  EXPECT_FALSE(heartbeat(w.queue, outside.id()));
  *w.now += 10h;
  EXPECT_TRUE(reclaim(w.queue, 60s).empty());
  auto s = snapshot(w.queue);
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].outcome, GpuOutcome::Reclaimed);
  EXPECT_EQ(s.active.size(), 1u);
}

// True is only for a running lease. A waiting one and an unknown id give the same false, so the
// caller cannot tell them apart.
TEST(GpuQueueTest, HeartbeatOfAWaitingLeaseIsFalse) {
  World w;
  GpuTicket x = enqueue(w.queue, K::Image, P::Image, "a", "", {}, true);
  GpuTicket b = enqueue(w.queue, K::Llm, P::Interactive, "a", "", {}, true);
  EXPECT_FALSE(heartbeat(w.queue, b.id()));
  EXPECT_FALSE(heartbeat(w.queue, "gpu_none"));
}

TEST(GpuQueueTest, LoadingNotesAndEvents) {
  World w;
  auto events = runtime::subscribe(w.bus);
  // Reads everything published since the last call, so each count covers only the steps between
  // two calls.
  auto count = [&] {
    int n = 0;
    while (auto e = events.try_read()) {
      auto* ev = std::get_if<runtime::EngineEvent>(&*e);
      if (ev != nullptr && ev->kind == "gpu") ++n;
    }
    return n;
  };
  GpuTicket t = enqueue(w.queue, K::Llm, P::Interactive, "a", "", {"A", std::nullopt, std::nullopt, false}, false);
  // Queuing and the immediate grant are announced together in one event.
  EXPECT_EQ(count(), 1);
  // A finish without a start publishes nothing, and neither does a heartbeat, so the next count is
  // 0.
  note_loaded(w.queue, t.id(), LoadNote::finished());  // never started
  EXPECT_TRUE(heartbeat(w.queue, t.id()));
  EXPECT_EQ(count(), 0);
  note_loaded(w.queue, t.id(), LoadNote::started(1234));
  auto status = status_json(snapshot(w.queue));
  EXPECT_EQ(status["active"][0]["loading"], (nlohmann::json{{"estimateMs", 1234}, {"since", kUnixStart}}));
  *w.now += 800ms;
  note_loaded(w.queue, t.id(), LoadNote::finished());
  // One event for the start of loading and one for its end.
  EXPECT_EQ(count(), 2);
  // The measured 800 ms counts, not the 1234 the caller had estimated. Estimates are kept by
  // model, so B has none.
  EXPECT_EQ(load_estimate(w.queue, "A"), 800u);
  EXPECT_EQ(load_estimate(w.queue, "B"), std::nullopt);
  finish(w.queue, "gpu_none", GpuOutcome::Done);
  EXPECT_EQ(count(), 0);
}

// A lease that ends before its grant ends its wait too, with no kind.
TEST(GpuQueueTest, WaitEndsWhenTheLeaseEndsUnheard) {
  World w;
  GpuTicket x = enqueue(w.queue, K::Image, P::Image, "a", "", {}, false);
  GpuTicket b = enqueue(w.queue, K::Llm, P::Interactive, "a", "", {}, false);
  // Taken before the lease ends but run only afterwards, so the ending must be kept for a wait
  // that has not started yet.
  auto wait = wait_granted(b);
  finish(w.queue, b.id(), GpuOutcome::Reclaimed);
  auto r = testing::run_coro(w.io, std::move(wait), 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  // The wait was taken already: at once, no kind.
  auto again = testing::run_coro(w.io, wait_granted(b), 1s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

// On the real clock with an executor: the armed wake-up ends the hold by
// itself, and a pending one does not keep a dropped queue alive.
TEST(GpuQueueTest, WakeUpEndsAHoldOnTheRealClock) {
  boost::asio::io_context io;
  runtime::EventBus bus;
  GpuQueueConfig config;
  // Shortened from the default so that the hold ends quickly in real time.
  config.model_linger = 100ms;
  auto queue = new_queue(bus, config, io.get_executor());
  { GpuTicket a = enqueue(queue, K::Llm, P::Interactive, "app", "", {"A", std::nullopt, std::nullopt, false}, false); }
  // The lease for A has just ended, so the GPU is held for A and b has to wait although nothing is
  // running.
  GpuTicket b = enqueue(queue, K::Llm, P::Interactive, "app", "", {"B", std::nullopt, std::nullopt, false}, false);
  ASSERT_TRUE(snapshot(queue).holding);
  // Running io is what lets the armed timer fire; the queue gets no other call that could end the
  // hold.
  auto granted = testing::run_coro(io, wait_granted(b), 2s);
  ASSERT_TRUE(granted) << "the wake-up never came";
  // Going from one llm model to another is not a change of kind, so there is none to report.
  EXPECT_EQ(*granted, std::nullopt);
  EXPECT_EQ(snapshot(queue).active.size(), 1u);
  EXPECT_FALSE(snapshot(queue).holding);

  // Watches the queue without keeping it alive.
  std::weak_ptr<GpuQueue> weak = queue;
  { GpuTicket c = enqueue(queue, K::Llm, P::Interactive, "app", "", {"C", std::nullopt, std::nullopt, false}, false); }
  { GpuTicket done = std::move(b); }
  GpuTicket d = enqueue(queue, K::Llm, P::Interactive, "app", "", {"D", std::nullopt, std::nullopt, false}, false);
  ASSERT_TRUE(snapshot(queue).holding);  // a wake-up is armed for C's linger
  GpuTicket keep = std::move(d);
  // The queue lives on for now, because the ticket in keep still holds a handle to it.
  queue.reset();
  {
    GpuTicket gone = std::move(keep);  // the ticket held the last handle
  }
  // Must hold while the wake-up is still pending, so the timer may not own the queue.
  EXPECT_TRUE(weak.expired());
  // An io_context that has stopped returns from run_for at once, so without the restart the
  // pending wake-up might never be run.
  io.restart();
  // Longer than the 100 ms linger, so a wake-up still pending comes due in this time and has to
  // cope with the destroyed queue.
  io.run_for(300ms);  // the pending wake-up finds nothing
}

}  // namespace
}  // namespace tessivar::gpu
