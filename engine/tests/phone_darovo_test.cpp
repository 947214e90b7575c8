// The phone's Darovo methods and the pushed state, on an engine signed in
// through the identity double: the access check before everything and the
// error table, answers, grounding and the state's limits against the real
// store (with the fake runner for a delivered answer), and the pushes of a
// linked relay connection against the websocket double.
#include "phone_link/darovo.hpp"

#include "api/app_state.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"
#include "darovo_bots.hpp"
#include "darovo_rig.hpp"
#include "doubles/identity_double.hpp"
#include "doubles/ws_double.hpp"
#include "json/value.hpp"
#include "phone_fixture.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/relay.hpp"
#include "phone_link/state.hpp"
#include "records/flight.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "support/engine_log.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::phone_link::darovo_methods {
namespace {

namespace asio = boost::asio;
using namespace darovo_api::testing_rig;
using doubles::WsDouble;
using nlohmann::json;
using records::FlightStatus;

// start() pairs this id and approves it. The other one is never approved, so its requests stay at
// awaiting_approval.
constexpr const char* kPaired = "paired-phone-1";
constexpr const char* kUnpaired = "new-phone-1";
constexpr std::uint64_t kNow = testing::kStartMs;
constexpr std::uint64_t kMinute = 60'000;

// Ends only when next() yields nothing, which needs the queue closed. The receiver is taken by
// value so that the coroutine owns it for as long as it runs.
asio::awaitable<std::vector<std::string>> drain(FrameReceiver frames) {
  std::vector<std::string> texts;
  while (auto frame = co_await frames.next()) texts.push_back(std::move(frame->data));
  co_return texts;
}

// The text frames one call queues, in order.
std::vector<std::string> frames_of(const std::function<void(const FrameSender&)>& call) {
  // After the call the sender is moved into a block that ends at once, which drops it. Without
  // that this function would hold the queue open itself and drain() would wait for more frames.
  auto [sender, receiver] = frame_queue();
  call(sender);
  { FrameSender last = std::move(sender); }
  asio::io_context io;
  // If the coroutine gives no result, the placeholder text goes into the comparison, so the test
  // fails with something readable.
  return testing::run_coro(io, drain(std::move(receiver))).value_or(std::vector<std::string>{"(not drained)"});
}

// Sets the device on top of the other params, replacing one already there. The params must be an
// object, since indexing a JSON string or number by key throws.
json asked_by(const std::string& device, json params = json::object()) {
  params["device"] = {{"id", device}, {"name", "Pixel 8"}};
  return params;
}

// The frames are compared as text, so the keys stand in alphabetical order, the order in which
// nlohmann::json keeps an object's keys. Code and message are pasted in unescaped and must hold no
// quotes or backslashes.
std::string refusal(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message +
         R"("},"id":"r1","ok":false,"type":"rpc:response"})";
}
// The result is JSON text already and goes in without quotes, such as {"ok":true}.
std::string success(const std::string& result) {
  return R"({"id":"r1","ok":true,"result":)" + result + R"(,"type":"rpc:response"})";
}

// Each test calls start() before anything else, because the rig is empty until then and state()
// and store() dereference it. Requests and pushes go straight to the functions under test through
// a frame queue; only the relay test runs a connection.
class PhoneDarovo : public ::testing::Test {
 protected:
  void TearDown() override {
    // The relay task runs on the engine's executor and uses its state, so it must have finished
    // before the rig is torn down. Aborting only asks for that, hence the wait.
    task_.abort();
    EXPECT_TRUE(testing::eventually([&] { return task_.finished(); }));
    task_ = {};  // its strand goes before the engine's io_context
    rig_.reset();
  }

  // An engine signed in as user one with the link on and one paired phone;
  // `flights`: the starter runs. `backend`: the relay's base address.
  void start(bool flights = false, const std::string& backend = {}) {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    testing::TestEngineOptions options{.flight_timing = quick_timing()};
    options.auth = doubles::auth_config(identity_, backend_, testing::kPhoneClient);
    // Replaces only the backend address and leaves the rest of the doubles' sign-in settings. It
    // has to happen before the options move into the rig.
    if (!backend.empty()) options.auth.backend_url = backend;
    rig_ = std::make_unique<Rig>(std::move(options), flights);
    // The clock reads now_ through this fixture on each call. now_ is declared before rig_, so it
    // outlives the engine that reads it.
    store().set_clock([this] { return now_.load(); });
    ASSERT_TRUE(rig_->engine().sign_in(rig_->engine().add_client("hub")));
    ASSERT_TRUE(switch_link(state(), true).ok());
    // The first access check of an unknown phone files a pairing request and answers that it
    // awaits approval. No other phone has asked yet, so the loop finds that one request's id, and
    // the decision below approves it.
    ASSERT_EQ(check_access(state(), asked_by(kPaired)), kAwaiting);
    std::string request;
    for (const PairingRequest& r : store().pending.copy()) request = r.request_id;
    ASSERT_TRUE(apply_decision(state(), request, true).ok());
  }

  api::AppState& state() { return rig_->state(); }
  PhoneLinkStore& store() { return *state().phone; }

  // One request must queue exactly one frame. Any other number comes back as text such as "(0
  // frames)", which equals no expected frame and shows the count in the failure.
  std::string call(const std::string& method, const json& params) {
    auto frames = frames_of([&](const FrameSender& out) { darovo_request(state(), "r1", method, params, out); });
    return frames.size() == 1 ? frames[0] : "(" + std::to_string(frames.size()) + " frames)";
  }
  // As with call(), anything but a single frame turns into a count. The user is a parameter so
  // that a test can ask for an account other than the signed-in one.
  std::string push(const std::string& user = testing::kUserOne) {
    auto frames = frames_of([&](const FrameSender& out) { push_darovo_state(state(), user, out); });
    return frames.size() == 1 ? frames[0] : "(" + std::to_string(frames.size()) + " frames)";
  }

  records::FlightPlan bot(const std::string& id, bool launched = false) {
    records::FlightPlan plan = testing::add_bot(state(), id);
    if (launched) EXPECT_TRUE(darovo::launch_bot(*state().darovo, id));
    return plan;
  }
  // A flight of `bot` queued at `queued_at`, saved as `shape` leaves it.
  records::Flight seed(const std::string& bot, std::uint64_t queued_at, FlightStatus status,
                       const std::function<void(records::Flight&)>& shape = nullptr) {
    // Defaults make a manual, non-test flight with no start, end or question. The bot's name is
    // derived from its id, so "beta" is listed as "Bot beta".
    records::Flight f;
    f.id = darovo::flights::new_flight_id(queued_at);
    f.bot_id = bot;
    f.bot_name = "Bot " + bot;
    f.version = 1;
    f.trigger = {.type = "manual", .data = nullptr, .by = "hub"};
    f.status = status;
    f.queued_at = queued_at;
    // Runs after the defaults and before the save, so it can override any field, and the returned
    // flight matches what was stored.
    if (shape) shape(f);
    EXPECT_TRUE(darovo::flights::save(*state().darovo, f));
    return f;
  }
  // Picks the state pushes out of the texts the double received on its first connection, leaving
  // out the handshake and the responses.
  std::vector<std::string> pushes(WsDouble& relay) {
    std::vector<std::string> out;
    for (const std::string& t : relay.texts(0)) {
      if (t.find(R"("type":"darovo:state")") != std::string::npos) out.push_back(t);
    }
    return out;
  }

  // Must stay above ca_, whose initializer reads the CA file's path from it. The environment
  // variable is then set before start() builds the engine.
  doubles::IdentityDouble identity_{testing::kPhoneClient};
  doubles::BackendDouble backend_;
  testing::ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::atomic<std::uint64_t> now_{kNow};
  std::unique_ptr<Rig> rig_;
  runtime::TaskHandle task_;
};

TEST_F(PhoneDarovo, TheAccessCheckComesFirstThenTheErrorTable) {
  start();
  const std::string off = refusal("E_DENIED", "phone_access_off");
  struct Case {
    bool link_on;
    const char* method;
    json params;
    std::string frame;
  };
  std::vector<Case> cases;
  // With the link off, missing params and a paired phone's malformed flightId get the same
  // refusal, so neither the device nor the method's arguments decide the answer.
  for (const char* method : {"darovo.answer", "darovo.ground", "darovo.groundAll"}) {
    cases.push_back({false, method, nullptr, off});
    cases.push_back({false, method, asked_by(kPaired, {{"flightId", 5}}), off});
  }
  // An absent device or the id "short" is denied outright, while an acceptable unknown id awaits
  // approval. For answers, a missing stepId or a non-string answer is invalid, but empty strings
  // pass that check and fail only at the flight lookup. Grounding has no such check: a botId that
  // is a number, unknown or absent is a bot not found.
  const std::vector<Case> on = {
      // Not served: the reason, whatever the method would have said.
      {true, "darovo.ground", asked_by(kUnpaired, {{"botId", "nobody"}}), refusal("E_DENIED", "awaiting_approval")},
      {true, "darovo.answer", asked_by(kUnpaired, {{"answer", 5}}), refusal("E_DENIED", "awaiting_approval")},
      {true, "darovo.groundAll", json::object(), refusal("E_DENIED", "phone_denied")},
      {true, "darovo.answer", asked_by("short"), refusal("E_DENIED", "phone_denied")},
      // Served: the method's own table.
      {true, "darovo.answer", asked_by(kPaired, {{"flightId", ""}, {"stepId", ""}, {"answer", 5}}),
       refusal("E_IO", "invalid_request")},
      {true, "darovo.answer", asked_by(kPaired, {{"flightId", "f1"}, {"answer", "yes"}}),
       refusal("E_IO", "invalid_request")},
      {true, "darovo.answer", asked_by(kPaired, {{"flightId", ""}, {"stepId", ""}, {"answer", ""}}),
       refusal("E_NOT_FOUND", "question_closed")},
      {true, "darovo.ground", asked_by(kPaired, {{"botId", 7}}), refusal("E_NOT_FOUND", "bot_not_found")},
      {true, "darovo.ground", asked_by(kPaired, {{"botId", "nobody"}}), refusal("E_NOT_FOUND", "bot_not_found")},
      {true, "darovo.ground", asked_by(kPaired), refusal("E_NOT_FOUND", "bot_not_found")},
      {true, "darovo.groundAll", asked_by(kPaired), success(R"({"grounded":0})")},
  };
  cases.insert(cases.end(), on.begin(), on.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    // Set anew for each case. The pairing made in start() survives the link being off, as the
    // later cases are served without pairing again.
    ASSERT_TRUE(switch_link(state(), c.link_on).ok());
    EXPECT_EQ(call(c.method, c.params), c.frame);
  }
  // Reads the newest log line, so the successful groundAll must stay the last case in the table.
  EXPECT_EQ(testing::engine_log_lines().back(), "darovo: 0 bots grounded by phone");
}

TEST_F(PhoneDarovo, AnswersThatFindNoOpenQuestion) {
  start();
  bot("asker");
  // Carries no question at all, so whatever step is named cannot be open.
  const records::Flight landed = seed("asker", kNow - kMinute, FlightStatus::Landed, [](records::Flight& f) {
    f.started_at = f.queued_at;
    f.ended_at = f.queued_at + 1000;
  });
  // Waits on s2, but no runner flies it.
  const records::Flight waiting = seed("asker", kNow - 2 * kMinute, FlightStatus::NeedsYou, [](records::Flight& f) {
    f.started_at = f.queued_at;
    f.question = {{"question", "Pay?"}, {"stepId", "s2"}};
  });
  struct Case {
    std::string flight;
    const char* step;
    std::string frame;
  };
  // The message is the same throughout and the code makes the difference: E_NOT_FOUND when no such
  // flight exists, E_DENIED when it exists but cannot take the answer. An id with path parts
  // counts as unknown. Step s2 is the one the waiting flight asks about, yet it is still refused
  // because there is no runner to deliver to.
  const Case cases[] = {
      {"f0000000000000-abcdef", "s1", refusal("E_NOT_FOUND", "question_closed")},
      {"../escape", "s1", refusal("E_NOT_FOUND", "question_closed")},
      {landed.id, "s1", refusal("E_DENIED", "question_closed")},
      {waiting.id, "s1", refusal("E_DENIED", "question_closed")},
      {waiting.id, "s2", refusal("E_DENIED", "question_closed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flight + " " + c.step);
    EXPECT_EQ(call("darovo.answer", asked_by(kPaired, {{"flightId", c.flight}, {"stepId", c.step}, {"answer", "yes"}})),
              c.frame);
  }
}

TEST_F(PhoneDarovo, ADeliveredAnswerReachesTheRunner) {
  start(true);
  // The fake runner's script: ask on step s1, block until one answer has come in, then land. If
  // the answer were not delivered, the flight would not reach Landed.
  const std::string asks = R"([{"line":{"type":"needs_you","stepId":"s1","question":"Go on?"}},{"wait_answer":1},)"
                           R"({"line":{"type":"land","status":"landed"}}])";
  const std::string id = rig_->queue(rig_->bot("asker", asks));
  // The question has to be open before the phone answers; an earlier answer would be refused as
  // closed.
  rig_->wait_status(id, FlightStatus::NeedsYou);
  EXPECT_EQ(call("darovo.answer", asked_by(kPaired, {{"flightId", id}, {"stepId", "s1"}, {"answer", "Go"}})),
            success(R"({"ok":true})"));
  // Waiting for the end first means the runner has taken its answer before the recording is read.
  EXPECT_EQ(rig_->finished(id).status, FlightStatus::Landed);
  // The expected element is a JSON string holding the whole line, not a parsed object, so key
  // order counts. The phone sent no "by"; the engine adds it.
  EXPECT_EQ(rig_->recorded("received"),
            (std::vector<json>{R"({"answer":"Go","by":"phone","stepId":"s1","type":"answer"})"}));
}

TEST_F(PhoneDarovo, GroundsOneBotOrEveryLaunchedOne) {
  start();
  // Two launched bots and one that is not. Grounding alpha leaves a count of 1, and "idle" never
  // adds to a count.
  bot("alpha", true);
  bot("beta", true);
  bot("idle");
  EXPECT_EQ(call("darovo.ground", asked_by(kPaired, {{"botId", "alpha"}})), success(R"({"ok":true})"));
  EXPECT_EQ(testing::engine_log_lines().back(), "darovo: alpha grounded by phone");
  EXPECT_EQ(darovo::count_launched(*state().darovo), 1u);

  // Launched again so that groundAll has two bots to ground; without this it would answer 1.
  ASSERT_TRUE(darovo::launch_bot(*state().darovo, "alpha"));
  EXPECT_EQ(call("darovo.groundAll", asked_by(kPaired)), success(R"({"grounded":2})"));
  EXPECT_EQ(testing::engine_log_lines().back(), "darovo: 2 bots grounded by phone");
  EXPECT_EQ(darovo::count_launched(*state().darovo), 0u);

  // Its state file cannot be written: the phone hears no more than that.
  bot("stuck", true);
  // Launching comes first because it has to record the bot as launched. The file is then swapped
  // for a directory of the same name, with a child inside so that it is not empty and cannot
  // simply be replaced.
  const auto file = darovo::state::state_file(state().darovo->root, "stuck");
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  EXPECT_EQ(call("darovo.ground", asked_by(kPaired, {{"botId", "stuck"}})), refusal("E_IO", "ground_failed"));
  // Still the line of the earlier groundAll: the failed grounding logs no success of its own.
  EXPECT_EQ(testing::engine_log_lines().back(), "darovo: 2 bots grounded by phone");
}

TEST_F(PhoneDarovo, ThePushListsTheNewestTwentyLiveFlightsOfTheDay) {
  start();
  bot("alpha");
  // A test flight, newest of all, never counts toward the twenty.
  seed("alpha", kNow - kMinute / 2, FlightStatus::Landed,
       [](records::Flight& f) { f.mode = records::FlightMode::Test; });
  std::vector<std::string> live;
  // Flight k was queued k minutes ago, so live runs from newest to oldest and live[0] is one
  // minute old. Flights 3 and 21 to 25 wait for an answer.
  for (std::uint64_t k = 1; k <= 25; ++k) {
    // Past the twentieth, waiting flights are not looked at either.
    const FlightStatus status = k == 3 || k > 20 ? FlightStatus::NeedsYou : FlightStatus::Landed;
    // Landed flights get a question too, which shows that the status decides what is listed as a
    // question, not the field's presence.
    live.push_back(seed("alpha", kNow - k * kMinute, status, [](records::Flight& f) {
                     f.question = {{"question", "Which?"}};
                   }).id);
  }
  auto frame = tessivar::json::parse(push());
  ASSERT_TRUE(frame);
  std::vector<std::string> listed;
  for (const json& f : (*frame)["state"]["flights"]) listed.push_back(f["flightId"]);
  // Flights 1 to 20. Had the test flight used up a place, the twentieth would be missing.
  EXPECT_EQ(listed, std::vector<std::string>(live.begin(), live.begin() + 20));
  // Only flight 3 is both waiting and within the twenty. Collecting questions before applying the
  // limit would give six.
  ASSERT_EQ((*frame)["state"]["questions"].size(), 1u);
  EXPECT_EQ((*frame)["state"]["questions"][0]["flightId"], live[2]);
}

TEST_F(PhoneDarovo, OneFullStateToTheByte) {
  start();
  bot("alpha", true);
  bot("beta", true);
  // Exactly at the limit of 140, so it must come through uncut and without an ellipsis.
  const std::string s140(140, 's');
  // Each of these characters takes two bytes in UTF-8, 282 in all. Cutting by bytes would keep 70
  // of them; the expected text keeps 140, so the limit counts characters.
  std::string e141;
  for (int i = 0; i < 141; ++i) e141 += "\u00e9";
  const records::Flight future = seed("alpha", kNow + 5000, FlightStatus::Queued);  // 0 ms old
  seed("alpha", kNow - 1000, FlightStatus::Flying, [](records::Flight& f) { f.mode = records::FlightMode::Test; });
  // The question has the wrong type and comes out as an empty string. The context is copied, and
  // the absent options and stepId become null.
  const records::Flight asks = seed("beta", kNow - 2000, FlightStatus::NeedsYou, [](records::Flight& f) {
    f.started_at = f.queued_at + 100;
    f.question = {{"question", 5}, {"context", "why?"}};
  });
  const records::Flight gone = seed("beta", kNow - 3000, FlightStatus::NeedsYou, [](records::Flight& f) {
    f.question = {{"question", "Lost?"}};
  });
  // With its record deleted the flight is still listed, but its question has nowhere to be read
  // from, so only the other waiting flight appears under questions.
  std::filesystem::remove(darovo::flights::flight_path(state().darovo->root, "beta", gone.id));
  const records::Flight landed = seed("alpha", kNow - 4000, FlightStatus::Landed, [&](records::Flight& f) {
    f.trigger.type = "schedule";
    f.started_at = f.queued_at + 100;
    f.ended_at = f.queued_at + 1000;
    f.summary = s140;
  });
  // Both texts are one character over the limit and are cut to 140 plus an ellipsis. Of the error
  // only the message is shown, not its code.
  const records::Flight failed = seed("beta", kNow - 5000, FlightStatus::Failed, [&](records::Flight& f) {
    f.started_at = f.queued_at;
    f.ended_at = f.queued_at + 1;
    f.summary = e141;
    f.error = records::FlightError{"runner_failed", std::string(141, 'x')};
  });
  // The day is 86,400,000 ms long and its far end is excluded: a flight one millisecond younger is
  // listed, while the next one, exactly a day old, is not.
  const records::Flight last_in = seed("alpha", kNow - 86'399'999, FlightStatus::Queued);
  seed("alpha", kNow - 86'400'000, FlightStatus::Queued);
  seed("alpha", kNow - 90'000'000, FlightStatus::Landed);

  // Builds one expected entry with its keys in alphabetical order. The ended, error and summary
  // arguments are raw JSON, so a caller passes either null or text with its own quotes.
  auto entry = [](const records::Flight& f, const std::string& ended, const std::string& error, std::uint64_t started,
                  const std::string& status, const std::string& summary, const std::string& trigger) {
    return R"({"botId":")" + f.bot_id + R"(","botName":")" + f.bot_name + R"(","endedAt":)" + ended + R"(,"error":)" +
           error + R"(,"flightId":")" + f.id + R"(","startedAt":)" + std::to_string(started) + R"(,"status":")" +
           status + R"(","summary":)" + summary + R"(,"trigger":")" + trigger + R"("})";
  };
  const std::string ellipsis = "\u2026";
  std::string e140;
  for (int i = 0; i < 140; ++i) e140 += "\u00e9";
  // Newest first. A flight that never started shows its queue time as startedAt, as the first does
  // with kNow + 5000; the second was queued at kNow - 2000 and started 100 ms later, giving kNow -
  // 1900.
  const std::string flights =
      entry(future, "null", "null", kNow + 5000, "queued", "null", "manual") + "," +
      entry(asks, "null", "null", kNow - 1900, "needs_you", "null", "manual") + "," +
      entry(gone, "null", "null", kNow - 3000, "needs_you", "null", "manual") + "," +
      entry(landed, std::to_string(kNow - 3000), "null", kNow - 3900, "landed", "\"" + s140 + "\"", "schedule") + "," +
      entry(failed, std::to_string(kNow - 4999), "\"" + std::string(140, 'x') + ellipsis + "\"", kNow - 5000, "failed",
            "\"" + e140 + ellipsis + "\"", "manual") +
      "," + entry(last_in, "null", "null", kNow - 86'399'999, "queued", "null", "manual");
  const std::string question = R"({"botId":"beta","botName":"Bot beta","context":"why?","flightId":")" + asks.id +
                               R"(","options":null,"question":"","stepId":null})";
  EXPECT_EQ(push(), R"({"state":{"flights":[)" + flights + R"(],"launched":2,"questions":[)" + question +
                        R"(]},"type":"darovo:state"})");

  // An account without phones sees nothing, launched bots included; so
  // does one whose last phone was removed.
  const std::string empty = R"({"state":{"flights":[],"launched":0,"questions":[]},"type":"darovo:state"})";
  EXPECT_EQ(push(testing::kUserTwo), empty);
  // The same account got the full state a moment ago, so the removed phone alone accounts for the
  // empty one.
  ASSERT_TRUE(remove_device(state(), testing::kUserOne, kPaired).ok());
  EXPECT_EQ(push(), empty);
}

TEST_F(PhoneDarovo, TheRelayPushesAfterLinkOkAndOncePerTick) {
  WsDouble relay;
  ASSERT_TRUE(relay.ok());
  relay.set_greeting({R"({"type":"auth:required"})"});
  // Plays the server's side of the handshake: auth is answered with auth:ok and link:hello with
  // link:ok. Other texts, the pushes among them, get no reply.
  relay.set_responder([](const std::string& text) -> std::vector<std::string> {
    if (text.find(R"("type":"auth")") != std::string::npos) return {R"({"type":"auth:ok"})"};
    if (text.find(R"("type":"link:hello")") != std::string::npos) return {R"({"type":"link:ok"})"};
    return {};
  });
  start(false, relay.base_url());
  bot("alpha", true);
  // A short tick keeps the test quick. Pings are an hour apart and the dead limit is longer still,
  // so neither interferes with the frames counted here.
  RelayTiming timing;
  timing.push_tick = 300ms;
  timing.ping_every = 1h;
  timing.dead_after = 2h;
  task_ = runtime::spawn_abortable(rig_->engine().executor(), run_task(rig_->engine().state_handle(), timing),
                                   "phone link");

  // The push right behind link:ok; the status it changed brings a second.
  ASSERT_TRUE(testing::eventually([&] { return pushes(relay).size() >= 2; }));
  const std::string state_now = R"({"state":{"flights":[],"launched":1,"questions":[]},"type":"darovo:state"})";
  // The hello follows the first text, and the state comes directly behind it with nothing in
  // between.
  auto texts = relay.texts(0);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_NE(texts[1].find(R"("type":"link:hello")"), std::string::npos) << texts[1];
  EXPECT_EQ(texts[2], state_now);
  // Three quiet ticks, 900 ms, must bring no further push: without an event a tick sends nothing.
  std::this_thread::sleep_for(3 * timing.push_tick);
  const std::size_t before = pushes(relay).size();
  EXPECT_EQ(before, 2u);

  const auto burst_began = std::chrono::steady_clock::now();
  // These events change nothing in the store, so the push they cause repeats the same state.
  for (int i = 0; i < 100; ++i) runtime::publish(state().events, "darovo.flight", json::object());
  ASSERT_TRUE(testing::eventually([&] { return pushes(relay).size() > before; }));
  std::this_thread::sleep_for(3 * timing.push_tick);
  // One push a tick at most, never one an event: on a quiet machine one
  // tick takes the burst, or two when a tick splits it; a loaded one may
  // spread its delivery over more ticks of the time it took.
  const std::size_t after = pushes(relay).size();
  // The clock is read after the pushes are counted, so the time covers all of them. Division
  // rounds down: 950 ms makes 3 whole ticks, and the bound below allows one more for a tick
  // already due when the burst began.
  const auto ticks = static_cast<std::size_t>((std::chrono::steady_clock::now() - burst_began) / timing.push_tick);
  EXPECT_GE(after - before, 1u);
  EXPECT_LE(after - before, 1u + ticks);
  EXPECT_EQ(pushes(relay).back(), state_now);

  // Served through the dispatch; the grounding's change comes back pushed.
  relay.send_text(
      0, tessivar::json::write_compact(
             {{"id", "g1"}, {"method", "darovo.groundAll"}, {"params", asked_by(kPaired)}, {"type", "rpc:request"}}));
  const std::string grounded = R"({"state":{"flights":[],"launched":0,"questions":[]},"type":"darovo:state"})";
  // Grounding the only launched bot takes launched from 1 to 0. No event is published by hand
  // here, so the push shows that grounding itself triggers one.
  ASSERT_TRUE(testing::eventually([&] { return pushes(relay).back() == grounded; }));
  // The earlier list is a copy from before the request and has to be fetched again to hold the
  // response.
  texts = relay.texts(0);
  EXPECT_NE(
      std::find(texts.begin(), texts.end(), R"({"id":"g1","ok":true,"result":{"grounded":1},"type":"rpc:response"})"),
      texts.end());
}

}  // namespace
}  // namespace tessivar::phone_link::darovo_methods
