// The Telegram long poll against the Telegram double with short waits:
// when it polls at all, the token, the link's error texts and waits, the
// offset, new chats, the message rules and the flights messages start.
#include "darovo_telegram/poll.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "darovo_rig.hpp"
#include "doubles/telegram_double.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "support/engine_log.hpp"
#include "support/event_log.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::darovo_telegram::polling {
namespace {

using namespace darovo_api::testing_rig;
using nlohmann::json;

// The part after the colon is what the tests search the log and the error texts for; keep it
// distinct from anything the engine might write itself.
const std::string kToken = "4242:poll-token-value";
// The tests' sleeps are tuned to these waits. A refusal's 1500ms must outlast the 700ms in which
// no second poll may come, and 1200ms without a token covers four waits of 300ms. Change a wait
// and the sleeps that count on it together.
constexpr PollTiming kWaits{.idle = 100ms, .no_token = 300ms, .no_answer = 200ms, .refused = 1500ms};
// The flight lands at once, so the bot is soon free for its next message.
constexpr std::string_view kLands = R"([{"line":{"type":"land","status":"landed"}}])";
// Waits for its ground line or the end of its input.
constexpr std::string_view kStays = R"([{"line":{"type":"step","stepId":"a","status":"running"}},{"end":"wait"}])";

// The message id is ten times the update id, so a flight's data tells which update started it:
// update 3 gives messageId 30. The default date is worked out at each call, in whole seconds, so a
// message without a given date counts as fresh.
json text_message(std::int64_t update_id, std::int64_t chat_id, const std::string& text,
                  std::int64_t date = static_cast<std::int64_t>(clock::unix_ms() / 1000)) {
  return {{"update_id", update_id},
          {"message",
           {{"message_id", update_id * 10},
            {"from", {{"id", 7}, {"is_bot", false}, {"first_name", "Ada"}, {"username", "ada_l"}}},
            {"chat", {{"id", chat_id}, {"type", "group"}, {"title", "Sales Team"}}},
            {"date", date},
            {"text", text}}}};
}

// Sets up an engine, a Telegram double and the poll between them. The poll does not start by
// itself: a test first adds its bots, chats and scripts, then calls run().
class PollRig {
 public:
  // The double's address is read while the environment variable is being set, so telegram_ has to
  // be declared before api_. With connect false neither the link nor its token exists. The vault
  // is checked with EXPECT because ASSERT cannot be used in a constructor.
  explicit PollRig(bool connect = true)
      : telegram_(std::make_unique<doubles::TelegramDouble>()), api_("TESSIVAR_TELEGRAM_API", telegram_->url()) {
    // The poll asks for a long wait of 25 seconds; a short hold at the double keeps the tests
    // quick.
    telegram_->set_hold(100ms);
    telegram_->script(kToken, {});
    if (connect) {
      store().telegram.connect("ops_bot", "Ops Bot");
      EXPECT_TRUE(store().vault.put("TELEGRAM_BOT_TOKEN", kToken));
    }
  }
  // The poll works on the engine's state and talks to the double, so it is aborted and given up to
  // 5 seconds to finish before the members are destroyed.
  ~PollRig() {
    poll_.abort();
    wait_until([&] { return poll_.finished(); }, 5s);
  }

  void run(PollTiming timing = kWaits) {
    poll_ = runtime::spawn_abortable(rig_.engine().executor(), poll_task(rig_.engine().state_handle(), timing),
                                     "test poll");
  }

  Rig& rig() { return rig_; }
  api::AppState& state() { return rig_.state(); }
  darovo::DarovoStore& store() { return *rig_.state().darovo; }
  // Not to be called after stop_telegram(), which leaves the pointer null; polls() checks for that
  // itself.
  doubles::TelegramDouble& telegram() { return *telegram_; }
  // Its port could pass to another test's listener: the address then
  // names one where nothing listens.
  void stop_telegram() {
    telegram_.reset();
    ::setenv("TESSIVAR_TELEGRAM_API", "http://127.0.0.1:9", 1);
  }

  // The trigger is one JSON object, put inside the triggers array. Further plan members go in
  // through more, which must begin with a comma, as in `,"limits":{"flightsPerDay":3}`. The
  // returned plan lets a test fly the bot by hand.
  records::FlightPlan launched(const std::string& id, const std::string& trigger, std::string_view script = kLands,
                               const std::string& more = "") {
    auto plan = rig_.bot(id, std::string(script), R"("triggers":[)" + trigger + "]" + more);
    EXPECT_TRUE(darovo::launch_bot(store(), id));
    return plan;
  }

  // The chat has to be recorded before its state can be set. The alias is what a trigger names in
  // its chat field. A failed ASSERT here leaves this helper but not the test that called it.
  void allow(std::int64_t chat_id, const std::string& title, const std::string& alias) {
    store().telegram.record_chat(chat_id, title, "group", std::nullopt);
    ASSERT_TRUE(store().telegram.set_chat(chat_id, records::ChatState::Allowed, alias).first);
  }

  // Picks the long polls out of everything the double received, in the order kept there, so the
  // last element is the newest poll.
  std::vector<doubles::ReceivedRequest> polls() {
    std::vector<doubles::ReceivedRequest> out;
    if (!telegram_) return out;
    for (auto& r : telegram_->received()) {
      if (r.target.ends_with("/getUpdates")) out.push_back(std::move(r));
    }
    return out;
  }

  // Empty both when no bot is connected and when the link has no error; a test that must tell
  // these apart looks at the snapshot itself.
  std::optional<std::string> error() { return store().telegram.snapshot().value_or(records::TelegramLinkView{}).error; }

  // Queues the update and waits until the poll has taken it.
  void deliver(const json& update) {
    // The offset is the id after the last update taken, so update 7 is done once the offset
    // reaches 8. Needs a running poll, a connected bot and rising ids, since a lower id would
    // count as taken at once. A passed offset does not promise that a flight is already listed, so
    // tests wait for flights separately.
    const std::int64_t past = update["update_id"].get<std::int64_t>() + 1;
    telegram_->queue_update(kToken, update);
    EXPECT_TRUE(wait_until([&] { return store().telegram.snapshot()->offset >= past; }, 10s)) << update.dump();
  }

  // The newest flight comes first, so index 0 is the one started by the latest message.
  std::vector<records::FlightSummary> flights(const std::string& bot) {
    return darovo::flights::list(store(), bot, 100);
  }

 private:
  // Declared first and therefore destroyed last, after the double and the poll's handle.
  Rig rig_{quick_timing(), true};
  std::unique_ptr<doubles::TelegramDouble> telegram_;
  ScopedEnv api_;
  runtime::TaskHandle poll_;
};

// Tests compare this whole list, even in each round of the refusals loop, so they need a log that
// starts empty with every new rig.
std::vector<std::string> darovo_lines() {
  std::vector<std::string> out;
  for (const std::string& line : engine_log_lines()) {
    if (line.starts_with("darovo: ")) out.push_back(line);
  }
  return out;
}

TEST(DarovoPoll, NoBotConnectedSendsNothing) {
  PollRig p(false);
  // A launched listener would give the poll a reason to run, so the missing bot is what keeps it
  // silent.
  p.launched("listener", R"({"type":"telegram","chat":"*"})");
  p.run();
  // Six idle waits of 100ms: enough for a poll to have gone out if the engine wanted one.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(p.polls().empty());
}

TEST(DarovoPoll, NoNeedUntilTheDarovoAppOpensItsStream) {
  // The link and the token are in place but no bot is launched, so at first nothing needs the
  // messages.
  PollRig p;
  p.run();
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(p.polls().empty());
  const std::string secret = p.rig().engine().add_client("darovo");
  Connection stream(p.rig().engine().port());
  // An open event stream does not end by itself, so the request goes over a raw connection. The
  // connection must stay in scope, as it is what makes the poll necessary.
  stream.send(render({"GET", "/engine/v1/events", secret, {}, {}, {}}, p.rig().engine().port()));
  ASSERT_TRUE(wait_until([&] { return !p.polls().empty(); }, 5s));
  json body = json::parse(p.polls()[0].body);
  // The first poll starts at offset 0, asks for messages and no other kind of update, and lets
  // Telegram hold the answer for 25 seconds.
  EXPECT_EQ(body, (json{{"allowed_updates", {"message"}}, {"offset", 0}, {"timeout", 25}}));
  EXPECT_EQ(p.polls()[0].target, "/bot" + kToken + "/getUpdates");
}

TEST(DarovoPoll, MissingTokenIsPublishedOnce) {
  PollRig p;
  // The bot stays connected and only its token goes, which is a different state from no bot at
  // all: this one has an error to show.
  ASSERT_TRUE(p.store().vault.remove("TELEGRAM_BOT_TOKEN"));
  p.launched("listener", R"({"type":"telegram","chat":"*"})");
  auto events = runtime::subscribe(p.state().events);
  p.run();
  std::this_thread::sleep_for(1200ms);  // four token waits
  EXPECT_EQ(p.error(), std::string(kTokenMissing));
  // Each round finds the same fault, but the event goes out when the error changes, not on every
  // round. The log stays quiet too, unlike for a refusal.
  EXPECT_EQ(event_kinds(drain_events(events), "darovo.telegram.changed").size(), 1u);
  EXPECT_TRUE(p.polls().empty());
  EXPECT_TRUE(darovo_lines().empty());
}

TEST(DarovoPoll, RefusalsThenASuccess) {
  // 401 and 404 lead to the same text about the token and 409 has its own, while for 429
  // Telegram's description is shown unchanged.
  const struct {
    int status;
    const char* description;
    std::string error;
  } cases[] = {
      {409, "Conflict: terminated by other getUpdates request", std::string(kOtherReader)},
      {401, "Unauthorized", std::string(kTokenRefused)},
      {404, "Not Found", std::string(kTokenRefused)},
      {429, "Too Many Requests: retry after 5", "Too Many Requests: retry after 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    PollRig p;
    p.launched("listener", R"({"type":"telegram","chat":"*"})");
    // Scripted before run(), so the very first poll is refused.
    p.telegram().script(
        kToken,
        {.behaviour = doubles::TelegramDouble::Behaviour::kRefuse, .status = c.status, .description = c.description});
    auto events = runtime::subscribe(p.state().events);
    p.run();
    ASSERT_TRUE(wait_until([&] { return p.error() == c.error; }, 5s));
    // The refusal's wait: no second poll during it.
    std::this_thread::sleep_for(700ms);
    // 700ms is well past the idle and no-answer waits but under the 1500ms for a refusal, so a
    // second poll here would mean that the wrong wait was used.
    EXPECT_EQ(p.polls().size(), 1u);
    EXPECT_EQ(darovo_lines(), std::vector<std::string>{"darovo: Telegram: " + c.error});
    EXPECT_EQ(event_kinds(drain_events(events), "darovo.telegram.changed").size(), 1u);

    p.telegram().script(kToken, {});
    // Draining takes the events out of the subscription, so they are gathered across the repeated
    // checks instead of being lost between them.
    std::vector<std::string> changed;
    ASSERT_TRUE(wait_until(
        [&] {
          for (std::string& e : event_kinds(drain_events(events), "darovo.telegram.changed")) changed.push_back(e);
          return !changed.empty();
        },
        5s));
    // Room for further successful polls, to show that a cleared error is published once and not
    // after each success.
    std::this_thread::sleep_for(200ms);
    for (std::string& e : event_kinds(drain_events(events), "darovo.telegram.changed")) changed.push_back(e);
    EXPECT_FALSE(p.error());
    EXPECT_GE(p.polls().size(), 2u);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(json::parse(changed[0])["telegram"]["error"].is_null());
    for (const std::string& line : engine_log_lines()) EXPECT_EQ(line.find("poll-token-value"), std::string::npos);
  }
}

TEST(DarovoPoll, NetworkDown) {
  PollRig p;
  p.launched("listener", R"({"type":"telegram","chat":"*"})");
  // Stopped before the poll starts, so its first attempt already fails.
  p.stop_telegram();
  p.run();
  ASSERT_TRUE(wait_until([&] { return p.error().has_value(); }, 5s));
  EXPECT_TRUE(p.error()->starts_with("Telegram did not answer: ")) << *p.error();
  // With 200ms between attempts this leaves time for about three more.
  std::this_thread::sleep_for(700ms);  // several short waits
  // A text is logged when it changes; curl's own text carries its elapsed
  // milliseconds, so a repeat may still differ from the line before it.
  auto lines = darovo_lines();
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("darovo: Telegram: Telegram did not answer: ")) << lines[i];
    if (i > 0) EXPECT_NE(lines[i], lines[i - 1]) << ::testing::PrintToString(lines);
  }
  // The token is part of the address of each request, so an error text that quoted the address
  // would put it in the log or in front of the user.
  for (const std::string& line : engine_log_lines())
    EXPECT_EQ(line.find("poll-token-value"), std::string::npos) << line;
  EXPECT_EQ(p.error()->find("poll-token-value"), std::string::npos);
}

TEST(DarovoPoll, EveryUpdateMovesTheOffset) {
  PollRig p;
  p.launched("listener", R"({"type":"telegram","chat":"*"})");
  p.run();
  ASSERT_TRUE(wait_until([&] { return !p.polls().empty(); }, 5s));
  p.telegram().queue_update(kToken, text_message(7, -5, "hi"));
  // An edited message starts nothing, but it has to move the offset as well, or Telegram would
  // send it again with every poll.
  p.telegram().queue_update(kToken, json{{"update_id", 8}, {"edited_message", {{"text", "x"}}}});
  p.telegram().queue_update(kToken, text_message(9, -5, "again"));
  ASSERT_TRUE(wait_until([&] { return p.store().telegram.snapshot()->offset == 10; }, 5s));
  // Storing the offset is not enough: sending 10 with the next poll is what tells Telegram that
  // updates 7 to 9 are done.
  ASSERT_TRUE(wait_until(
      [&] {
        auto polls = p.polls();
        return json::parse(polls.back().body)["offset"] == 10;
      },
      5s));
  // Odd ids move nothing: not integers, past 64 bits, or the largest one.
  for (const json& id : {json("11"), json(1.5), json(18446744073709551615u), json(INT64_MAX)})
    p.telegram().queue_update(kToken, json{{"update_id", id}});
  // The usual update after the odd ones shows that the poll still runs. The offset ends at 12 + 1
  // = 13, so none of them had pushed it further.
  p.deliver(text_message(12, -5, "last"));
  EXPECT_EQ(p.store().telegram.snapshot()->offset, 13);
}

TEST(DarovoPoll, NewGroupChatWaitsForApproval) {
  PollRig p;
  // The listener takes every chat, so the missing approval alone keeps the message from starting a
  // flight.
  p.launched("listener", R"({"type":"telegram","chat":"*"})");
  auto events = runtime::subscribe(p.state().events);
  p.run();
  p.deliver(text_message(1, -77, "hello"));
  auto chats = p.store().telegram.snapshot()->chats;
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].state, records::ChatState::Pending);
  EXPECT_EQ(darovo_lines(),
            std::vector<std::string>{"darovo: new Telegram chat " + chats[0].alias + " waits for approval"});
  std::vector<std::string> kinds;
  // Other events are left out, as the order under test is that of the link's own: first the chat,
  // then the changed link.
  for (const std::string& e : drain_events(events)) {
    if (e.starts_with("darovo.telegram.")) kinds.push_back(e);
  }
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "darovo.telegram.chat " + records::chat_value(chats[0]).dump());
  EXPECT_TRUE(kinds[1].starts_with("darovo.telegram.changed "));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.flights("listener").empty());
  // A known pending chat: nothing more, not even a line.
  p.deliver(text_message(2, -77, "hello again"));
  EXPECT_EQ(darovo_lines().size(), 1u);
}

TEST(DarovoPoll, CommandsAndTheirBotNames) {
  PollRig p;
  p.allow(-100, "Sales Team", "sales");
  // The trigger's command is in capitals and the message's is not, so this bot flies only if
  // commands are compared without regard to case.
  p.launched("a-sales", R"({"type":"telegram","chat":"sales","command":"/REPORT"})");
  p.launched("b-any", R"({"type":"telegram","chat":"*","command":"/report"})");
  p.launched("c-status", R"({"type":"telegram","chat":"*","command":"/status"})");
  p.run();

  // Taken once and passed in, so that the trigger data can be compared whole, date included.
  const std::int64_t date = static_cast<std::int64_t>(clock::unix_ms() / 1000);
  p.deliver(text_message(1, -100, "/report now", date));
  ASSERT_TRUE(wait_until([&] { return p.flights("a-sales").size() == 1 && p.flights("b-any").size() == 1; }, 5s));
  EXPECT_TRUE(p.flights("c-status").empty());
  records::Flight flight = p.rig().finished(p.flights("a-sales")[0].id);
  EXPECT_EQ(flight.trigger.type, "telegram");
  EXPECT_FALSE(flight.trigger.by);
  EXPECT_EQ(flight.mode, FlightMode::Live);
  EXPECT_EQ(flight.trigger.data, (json{{"chat", "sales"},
                                       {"chatId", -100},
                                       {"chatTitle", "Sales Team"},
                                       {"date", date},
                                       {"from", {{"name", "Ada"}, {"username", "ada_l"}}},
                                       {"messageId", 10},
                                       {"text", "/report now"}}));
  // Both bots must have landed before the next messages: a bot still in the air does not take a
  // message.
  p.rig().finished(p.flights("b-any")[0].id);

  // A command addressed to another bot is passed over. The next one names the connected ops_bot in
  // capitals and does count.
  p.deliver(text_message(2, -100, "/report@other_bot now"));
  p.deliver(text_message(3, -100, "/report@OPS_BOT now"));
  ASSERT_TRUE(wait_until([&] { return p.flights("a-sales").size() == 2; }, 5s));
  // Message 30 is from update 3, which shows that the second flight came from the command with the
  // right name and not from update 2.
  EXPECT_EQ(p.rig().finished(p.flights("a-sales")[0].id).trigger.data["messageId"], 30);
  ASSERT_TRUE(wait_until([&] { return p.flights("b-any").size() == 2; }, 5s));
  EXPECT_EQ(p.rig().finished(p.flights("b-any")[0].id).trigger.data["messageId"], 30);
  EXPECT_TRUE(p.flights("c-status").empty());
}

TEST(DarovoPoll, MessageRules) {
  PollRig p;
  p.allow(-100, "Sales Team", "sales");
  auto limited = p.launched("limited", R"({"type":"telegram","chat":"sales","command":"/limit"})", kLands,
                            R"(,"limits":{"flightsPerDay":3})");
  // Its flight stays in the air until it is stopped, as needed for the message that arrives during
  // a flight.
  p.launched("flier", R"({"type":"telegram","chat":"sales","command":"/fly"})", kStays);
  // Without a command a trigger takes every message of its chat, so this bot shows whether a
  // message was accepted at all.
  p.launched("any", R"({"type":"telegram","chat":"sales"})");
  // Three flights use up the daily limit of 3 before the poll starts. The subscription comes after
  // them, so their events do not mix with the later ones.
  for (int i = 0; i < 3; ++i) p.rig().fly(limited);
  auto events = runtime::subscribe(p.state().events);
  p.run();
  const std::int64_t now = static_cast<std::int64_t>(clock::unix_ms() / 1000);

  // Too old, or without a date: nothing, silently.
  p.deliver(text_message(1, -100, "old", now - 601));
  json undated = text_message(2, -100, "undated");
  undated["message"].erase("date");
  p.deliver(undated);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.flights("any").empty());

  // A caption stands for the text; neither gives the empty text.
  json photo = text_message(3, -100, "", now - 590);
  photo["message"].erase("text");
  photo["message"]["caption"] = "report";
  p.deliver(photo);
  ASSERT_TRUE(wait_until([&] { return p.flights("any").size() == 1; }, 5s));
  EXPECT_EQ(p.rig().finished(p.flights("any")[0].id).trigger.data["text"], "report");
  // Without text, sender and message id the message still starts a flight: the text is empty and
  // the missing values are null, so a plan that uses them must expect null.
  json bare = text_message(4, -100, "");
  bare["message"].erase("text");
  bare["message"].erase("from");
  bare["message"].erase("message_id");
  p.deliver(bare);
  ASSERT_TRUE(wait_until([&] { return p.flights("any").size() == 2; }, 5s));
  json data = p.rig().finished(p.flights("any")[0].id).trigger.data;
  EXPECT_EQ(data["text"], "");
  EXPECT_EQ(data["from"], (json{{"name", nullptr}, {"username", nullptr}}));
  EXPECT_TRUE(data["messageId"].is_null());

  // The text is cut for the trigger, not for matching.
  std::string long_text = "/fly " + std::string(4100, 'x');
  p.deliver(text_message(5, -100, long_text));
  ASSERT_TRUE(wait_until([&] { return p.flights("flier").size() == 1; }, 5s));
  // The message has 5 + 4100 = 4105 characters, of which 4000 are kept. The count is of
  // characters, not bytes.
  EXPECT_EQ(utf8::count_chars(p.rig().load(p.flights("flier")[0].id).trigger.data["text"].get<std::string>()), 4000u);
  // The long message also matched the bot without a command, so its flight is brought to an end as
  // well.
  p.rig().finished(p.flights("any")[0].id);

  // Still in the air: one line, and the message is not kept.
  p.rig().wait_status(p.flights("flier")[0].id, FlightStatus::Flying);
  p.deliver(text_message(6, -100, "/fly again"));
  EXPECT_EQ(count_starting(darovo_lines(), "darovo: flier is still flying, a Telegram message was not handled"), 1u);
  darovo_api::stop_bot_flights(p.state(), "flier");
  p.rig().finished(p.flights("flier")[0].id);
  // If the message had been put aside for later, the stopped flight would free the bot and a
  // second one would appear in this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.flights("flier").size(), 1u);

  // At the daily limit: the event, no flight, no line.
  p.deliver(text_message(7, -100, "/limit"));
  std::vector<std::string> limits;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& e : event_kinds(drain_events(events), "darovo.limit")) limits.push_back(e);
        return !limits.empty();
      },
      5s));
  // The value is the plan's own limit, and comparing the whole list shows that one message gives
  // one event.
  EXPECT_EQ(limits, std::vector<std::string>{R"({"botId":"limited","limit":"flightsPerDay","value":3})"});
  EXPECT_EQ(p.flights("limited").size(), 3u);
  EXPECT_EQ(count_starting(darovo_lines(), "darovo: limited"), 0u);
  for (const std::string& line : engine_log_lines())
    EXPECT_EQ(line.find("poll-token-value"), std::string::npos) << line;
}

TEST(DarovoPoll, TitleFallbacks) {
  PollRig p;
  p.launched("listener", R"({"type":"telegram","chat":"*"})");
  p.run();
  // A title wins even when it is empty, as in chat 1. Without one, the first and last names are
  // joined and trimmed, "  Ada" and "Lovelace " giving "Ada Lovelace"; then comes the username,
  // and last the word "chat". A name that is not a string counts as missing, as in chat 5.
  const struct {
    json chat;
    const char* title;
  } cases[] = {
      {{{"id", 5}, {"type", "private"}, {"first_name", 5}}, "chat"},
      {{{"id", 1}, {"type", "group"}, {"title", ""}, {"first_name", "No"}}, ""},
      {{{"id", 2}, {"first_name", "  Ada"}, {"last_name", "Lovelace "}}, "Ada Lovelace"},
      {{{"id", 3}, {"type", "private"}, {"last_name", "Only"}}, "Only"},
      {{{"id", 4}, {"type", "private"}, {"username", "grace_h"}}, "grace_h"},
  };
  std::int64_t update = 1;
  for (const auto& c : cases) {
    // The date of 1 is far too old to start a flight, but a new chat is recorded whatever the age
    // of its message.
    json message{{"update_id", update++}, {"message", {{"chat", c.chat}, {"date", 1}, {"text", "hi"}}}};
    p.deliver(message);
  }
  auto chats = p.store().telegram.snapshot()->chats;
  // Every case has its own chat id, so each must have made one entry.
  ASSERT_EQ(chats.size(), std::size(cases));
  for (const auto& c : cases) {
    auto it = std::find_if(chats.begin(), chats.end(),
                           [&](const records::TelegramChat& chat) { return chat.id == c.chat["id"]; });
    ASSERT_NE(it, chats.end());
    EXPECT_EQ(it->title, c.title) << c.chat.dump();
  }
  auto last = std::find_if(chats.begin(), chats.end(), [](const records::TelegramChat& c) { return c.id == 5; });
  EXPECT_EQ(last->alias, "chat");
  EXPECT_EQ(last->kind, "private");
  // This chat came without a type and is taken as private.
  auto untyped = std::find_if(chats.begin(), chats.end(), [](const records::TelegramChat& c) { return c.id == 2; });
  EXPECT_EQ(untyped->kind, "private");
}

TEST(DarovoPoll, AnswerAfterADisconnectIsHandledAsIgnored) {
  PollRig p;
  p.allow(-100, "Sales Team", "sales");
  p.launched("any", R"({"type":"telegram","chat":"sales"})");
  // The hold is long enough for the disconnect to fall while the poll is still open.
  p.telegram().set_hold(1500ms);
  p.run();
  ASSERT_TRUE(wait_until([&] { return !p.polls().empty(); }, 5s));
  // The poll is open; the bot is disconnected before the answer comes.
  p.store().telegram.disconnect();
  // deliver() cannot be used here: it reads the offset from the snapshot, and after the disconnect
  // there is none.
  p.telegram().queue_update(kToken, text_message(5, -100, "late"));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(p.flights("any").empty());
  // The late answer must not bring the link back, neither through its offset nor through an error.
  EXPECT_FALSE(p.store().telegram.snapshot());
  EXPECT_TRUE(darovo_lines().empty());
}

}  // namespace
}  // namespace tessivar::darovo_telegram::polling
