// The checks an event passes before it is queued, what a queued event
// carries, and track's log line.
#include "analytics/events.hpp"

#include "runtime/notify.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <variant>

namespace tessivar::analytics {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;
using testing::slurp;
using testing::TempHome;

// A fixed clock value, so the time stamped on an event can be compared exactly.
constexpr std::uint64_t kClockNow = 1'800'000'000'000;

// The keys stamped on every event whose values do not depend on the case.
const char* const kFixedKeys[] = {"time",           "distinct_id", "$device_id", "$insert_id",
                                  "engine_version", "os",          "arch",       "mp_lib"};

class AnalyticsEvents : public ::testing::Test {
 protected:
  // Writes the consent straight into the record instead of calling set_consent, which would also
  // queue an opt-in event and wake the sender. After this the queue holds only what the test
  // itself adds.
  void grant() {
    store.with([](SharingState& s) {
      s.record.consent = kGranted;
      s.record.device_id = "0b7e6a52-6f0e-4c1b-9d3e-2a51c07f9e11";
    });
  }
  std::deque<Event> queue() const {
    return store.with([](const SharingState& s) { return s.queue; });
  }
  // The last queued event's properties without the fixed standard ones.
  json own_properties() const {
    json out = json::object();
    // The copy needs a name: a loop over queue().back().properties would walk through a temporary
    // that is already gone. The queue must not be empty, as back() requires an element.
    std::deque<Event> q = queue();
    for (const auto& [k, v] : q.back().properties) out[k] = v;
    // Erasing a key that is missing does nothing, so this works for any event. The keys app,
    // app_version and $user_id are not in the fixed list and stay visible to the comparison.
    for (const char* k : kFixedKeys) out.erase(k);
    return out;
  }

  TempHome home;  // track logs into the engine log under HOME
  testing::ScopedEnv no_token{"TESSIVAR_TEST_ANALYTICS_TOKEN", ""};
  // Declared before the store, which takes its path, so the directory also outlives the store at
  // destruction.
  testing::TempDir dir;
  UsageSharing store{dir.path(), [] { return kClockNow; }};
};

using Outcome = std::variant<bool, RejectReason>;

// Whether a wake-up is pending; takes it.
bool woken(runtime::Notify& wake) {
  boost::asio::io_context io;
  auto got = testing::run_coro(io, [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    // Whichever wait ends first cancels the other, and index 0 means it was the wake-up. A pending
    // one ends the wait at once, while a false answer costs the full 20 milliseconds.
    auto first = co_await (wake.wait() || timer.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 0;
  }());
  return got.value_or(false);
}

TEST_F(AnalyticsEvents, SubmitChecksInOrderAndStoresWhatPassed) {
  json nine = json::object();
  // Fills the keys a to i, nine in all, each of them unknown to the event. A check of the keys
  // before the count would report an unknown property instead.
  for (char k = 'a'; k < 'a' + 9; ++k) nine[std::string(1, k)] = 1;
  const std::string id80(80, 'm');
  const std::string id81(81, 'm');
  const json no_props = json::object();
  const json hub_first = {{"launch", "first"}};

  const struct Case {
    const char* name;
    std::string app;
    std::string event;
    json props;
    // Kept only when it has three numeric parts, and a part of six digits is too long while 30000
    // passes. A version that fails is left out of the event, and the event itself is still queued.
    std::optional<std::string> version;
    bool granted;
    // Tells whether an app posted the event or the engine sent it itself. The name signed_in is
    // refused with true and queued with false.
    bool from_app;
    // True means queued, false means valid but not kept for lack of consent, and a reason means
    // refused. Keeping the last two apart lets a caller learn of a mistake even while sharing is
    // off.
    Outcome outcome;
    json stored;  // the event's properties past the fixed ones; unused when not queued
  } cases[] = {
      // Properties of the wrong type are refused before the name is looked at.
      {"props array", "hub", "no_such_event", json::array({"launch"}), {}, true, true, RejectReason::kInvalidValue, {}},
      {"props string", "hub", "hub_opened", "launch", {}, true, true, RejectReason::kInvalidValue, {}},
      {"unknown event", "hub", "hub_closed", nullptr, {}, true, true, RejectReason::kUnknownEvent, {}},
      {"app posts signed_in", "quodex", "signed_in", nullptr, {}, true, true, RejectReason::kEngineOnly, {}},
      // Nine unknown keys: the count is refused before any key is looked at.
      {"nine keys", "hub", "hub_opened", nine, {}, true, true, RejectReason::kTooManyProperties, {}},
      {"unknown key",
       "hub",
       "hub_opened",
       {{"launch", "first"}, {"x", 1}},
       {},
       true,
       true,
       RejectReason::kUnknownProperty,
       {}},
      {"capital one-of", "hub", "hub_opened", {{"launch", "First"}}, {}, true, true, RejectReason::kInvalidValue, {}},
      {"text for a boolean",
       "hub",
       "onboarding_finished",
       {{"tour", "yes"}},
       {},
       true,
       true,
       RejectReason::kInvalidValue,
       {}},
      {"identifier of 80",
       "hub",
       "model_download_started",
       {{"model", id80}},
       {},
       true,
       false,
       true,
       {{"app", "hub"}, {"model", id80}}},
      {"identifier of 81",
       "hub",
       "model_download_started",
       {{"model", id81}},
       {},
       true,
       false,
       RejectReason::kInvalidValue,
       {}},
      {"identifier with a capital",
       "hub",
       "model_download_started",
       {{"model", "Llama3:8b"}},
       {},
       true,
       false,
       RejectReason::kInvalidValue,
       {}},
      {"identifier empty",
       "hub",
       "model_download_started",
       {{"model", ""}},
       {},
       true,
       false,
       RejectReason::kInvalidValue,
       {}},
      {"engine queues signed_in", "hub", "signed_in", nullptr, {}, true, false, true, {{"app", "hub"}}},
      {"full onboarding",
       "hub",
       "onboarding_finished",
       {{"outcome", "skipped"}, {"model", "none"}, {"signed_in", false}, {"tour", true}},
       {},
       true,
       true,
       true,
       {{"app", "hub"}, {"outcome", "skipped"}, {"model", "none"}, {"signed_in", false}, {"tour", true}}},
      {"version of two parts",
       "quodex",
       "hub_opened",
       hub_first,
       "1.2",
       true,
       true,
       true,
       {{"app", "quodex"}, {"launch", "first"}}},
      {"version of four parts",
       "quodex",
       "hub_opened",
       hub_first,
       "1.2.3.4",
       true,
       true,
       true,
       {{"app", "quodex"}, {"launch", "first"}}},
      {"version with a letter",
       "quodex",
       "hub_opened",
       hub_first,
       "1.2.x",
       true,
       true,
       true,
       {{"app", "quodex"}, {"launch", "first"}}},
      {"version part of six digits",
       "quodex",
       "hub_opened",
       hub_first,
       "123456.0.1",
       true,
       true,
       true,
       {{"app", "quodex"}, {"launch", "first"}}},
      {"version kept",
       "quodex",
       "hub_opened",
       hub_first,
       "10.200.30000",
       true,
       true,
       true,
       {{"app", "quodex"}, {"app_version", "10.200.30000"}, {"launch", "first"}}},
      {"not a family app",
       "stranger",
       "app_opened",
       {{"target", "shellet-plus"}},
       "1.0.0",
       true,
       true,
       true,
       {{"app", "other"}, {"app_version", "1.0.0"}, {"target", "shellet-plus"}}},
      {"props null", "tavory", "hub_opened", nullptr, {}, true, true, true, {{"app", "tavory"}}},
      {"props empty", "tavory", "hub_opened", no_props, {}, true, true, true, {{"app", "tavory"}}},
      // Without consent the checks still run; what passes is only not kept.
      {"no consent, valid", "hub", "hub_opened", hub_first, {}, false, true, false, {}},
      {"no consent, refused",
       "hub",
       "hub_opened",
       {{"launch", "First"}},
       {},
       false,
       true,
       RejectReason::kInvalidValue,
       {}},
      {"no consent, engine only", "hub", "signed_in", nullptr, {}, false, true, RejectReason::kEngineOnly, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each starts with an empty queue and its own consent. An event
    // left over from the case before would break the size checks below.
    store.with([&](SharingState& s) {
      s.queue.clear();
      s.record.consent = c.granted ? kGranted : "unset";
    });
    auto got = submit_event(store, c.app, c.event, c.props, c.version, c.from_app);
    Outcome outcome = got ? Outcome(*got) : Outcome(got.error());
    EXPECT_EQ(outcome, c.outcome);
    // Both a refusal and a missing consent must leave the queue empty, and there are then no
    // stored properties to compare.
    if (outcome != Outcome(true)) {
      EXPECT_TRUE(queue().empty());
      continue;
    }
    // Stops the test when nothing was queued, because the lines below call back() on the queue.
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue().back().event, c.event);
    EXPECT_EQ(own_properties(), c.stored);
  }
}

TEST_F(AnalyticsEvents, ReasonTexts) {
  // These texts are fixed wording, and the last of them also ends the log line that track writes
  // for a refusal.
  const std::pair<RejectReason, const char*> cases[] = {
      {RejectReason::kUnknownEvent, "unknown event"},
      {RejectReason::kEngineOnly, "only the Engine sends this event"},
      {RejectReason::kTooManyProperties, "too many properties"},
      {RejectReason::kUnknownProperty, "unknown property"},
      {RejectReason::kInvalidValue, "invalid property value"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(reason_text(reason), text);
}

TEST_F(AnalyticsEvents, StandardPropertiesWinAndFollowTheAccountLink) {
  grant();
  // The engine's own events skip the checks, so it is here that a caller's
  // identity keys could slip in.
  store.with([](SharingState& s) {
    // Calls enqueue directly, past the checks of submit_event, with keys that clash with the
    // stamped ones. The app is given without a version, so the 9.9.9 among the properties has to
    // vanish and not fill the gap.
    enqueue(s, "signed_in",
            {{"time", 5}, {"$insert_id", "mine"}, {"$user_id", "forged"}, {"app_version", "9.9.9"}, {"os", "x"}},
            {"tavory", std::nullopt});
  });
  Properties p = queue().back().properties;
  EXPECT_EQ(p.at("time"), kClockNow);
  // Without a linked account the distinct id is the device id behind a $device: prefix. Once a
  // user id is set, further down, it takes that place alone and the device id stays in its own
  // key.
  EXPECT_EQ(p.at("distinct_id"), "$device:0b7e6a52-6f0e-4c1b-9d3e-2a51c07f9e11");
  EXPECT_EQ(p.at("$device_id"), "0b7e6a52-6f0e-4c1b-9d3e-2a51c07f9e11");
  // The pattern is that of a random UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b. The caller's "mine" cannot match it.
  EXPECT_TRUE(std::regex_match(p.at("$insert_id").get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(p.at("app"), "tavory");
  // This and the next two values are those of a Linux x86_64 build at this engine version, so a
  // new version number has to be entered here as well.
  EXPECT_EQ(p.at("engine_version"), "0.1.32");
  EXPECT_EQ(p.at("os"), "linux");
  EXPECT_EQ(p.at("arch"), "x86_64");
  EXPECT_EQ(p.at("mp_lib"), "tessivar-engine");
  EXPECT_FALSE(p.contains("$user_id"));
  EXPECT_FALSE(p.contains("app_version"));
  // The eight fixed keys and app make nine, which proves that no other key of the caller slipped
  // through.
  EXPECT_EQ(p.size(), 9u);

  store.with([](SharingState& s) {
    s.record.user_id = "00112233445566778899aabbccddeeff";
    // The same event name again, now with a user id on the record and a version on the app, so
    // both optional keys must appear.
    enqueue(s, "signed_in", {}, {"hub", "1.0.0"});
  });
  Properties linked = queue().back().properties;
  EXPECT_EQ(linked.at("distinct_id"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(linked.at("$user_id"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(linked.at("$device_id"), "0b7e6a52-6f0e-4c1b-9d3e-2a51c07f9e11");
  EXPECT_EQ(linked.at("app_version"), "1.0.0");
  // Every queued event needs its own insert id, even when the name is the same. A repeated id
  // would make two events look like one.
  EXPECT_NE(linked.at("$insert_id"), p.at("$insert_id"));
}

// The sender sleeps up to a minute; twenty waiting events and a grant wake
// it early.
TEST_F(AnalyticsEvents, WakesTheSenderAtTwentyWaitingAndOnAGrant) {
  set_consent(store, false, "settings");
  EXPECT_FALSE(woken(store.wake())) << "a denial does not wake";
  set_consent(store, true, "settings");
  // The check takes the wake-up it finds, which is why the same call directly below expects none.
  EXPECT_TRUE(woken(store.wake()));
  EXPECT_FALSE(woken(store.wake())) << "one wake-up per grant";
  // The opt-in is the first; the twentieth event is the eighteenth more.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(*submit_event(store, "hub", "hub_opened", nullptr, {}, true));
  EXPECT_FALSE(woken(store.wake()));
  // One opt-in and eighteen events make nineteen, still below the limit, so the check above finds
  // no wake-up. This event is the twentieth and triggers it.
  ASSERT_TRUE(*submit_event(store, "hub", "hub_opened", nullptr, {}, true));
  EXPECT_TRUE(woken(store.wake()));
  ASSERT_TRUE(*submit_event(store, "hub", "hub_opened", nullptr, {}, true));
  EXPECT_TRUE(woken(store.wake())) << "every event past twenty wakes again";
  // There is no star here, unlike in the calls above: this tests that the submission was refused,
  // while the star reads whether a valid event was queued. The queue is already past twenty, so
  // only an event that was really added may wake the sender.
  EXPECT_FALSE(submit_event(store, "hub", "signed_in", nullptr, {}, true));
  EXPECT_FALSE(woken(store.wake())) << "a refusal does not wake";
}

TEST_F(AnalyticsEvents, TrackLogsARefusal) {
  grant();
  // The capital letters make the model name an invalid identifier. Nothing is returned to the
  // caller, so the log line is the only trace of the refusal.
  track(store, "hub", "model_download_started", {{"model", "Big-Model"}});
  track(store, "hub", "model_download_finished", {{"model", "qwen3:8b"}, {"outcome", "done"}});
  // Only the second event passed. The count also depends on grant having queued no opt-in event.
  EXPECT_EQ(queue().size(), 1u);
  std::string log = slurp(home.path() / ".tessivar" / "engine" / "logs" / "engine.log");
  // The newline directly after the reason shows that the line ends there and does not repeat the
  // refused value.
  EXPECT_NE(log.find(" analytics: model_download_started rejected: invalid property value\n"), std::string::npos)
      << log;
  // An accepted event leaves no line, so the log records refusals and not ordinary use.
  EXPECT_EQ(log.find("model_download_finished"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessivar::analytics
