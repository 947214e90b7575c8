// The phone link's rules on a test engine: pairing on the link's clock, the
// access check, the connection status, the shown names, and phone.json as
// the operations write it.
#include "phone_fixture.hpp"

#include "support/rename_counter.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using phone_link::Phone;

const std::string kAwaitingCode(phone_link::kAwaiting);
const std::string kDeniedCode(phone_link::kDenied);
// Within Step this name means the enumerator of Kind; outside it, as in asks(a, kOffCode), it
// means this string.
const std::string kOffCode(phone_link::kAccessOff);
constexpr const char* kExpiredWord = "expired";

// Both times become signed before the subtraction, so a time before the start comes out negative:
// kStartMs - 5000 gives "@-5000", where unsigned arithmetic would wrap to a huge number.
std::string offset(std::uint64_t at) {
  auto d = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(kStartMs);
  return "@" + std::to_string(d);
}

// "id name @approved last=@used", times from the rig's start.
std::string describe(const Phone& p) {
  return p.id + " " + p.name + " " + offset(p.approved_at) +
         " last=" + (p.last_used_at ? offset(*p.last_used_at) : "null");
}

// One instruction of a pairing script, carried out by PhoneLinkTest::run. The kind decides which
// of the other fields are read; the rest keep fillers.
struct Step {
  enum Kind { kAsk, kWait, kAllow, kRefuse, kOffCode, kOn, kAs, kSeedPhone, kSeedDenied } kind;
  std::string who;     // the device, or the account of kAs
  std::string answer;  // kAsk: the check's answer; kAllow, kRefuse: "" or "expired"
  std::uint64_t ms = 0;
  std::string asker = kUserOne;  // kAllow, kRefuse: whose request is decided
};
// This builder and those below fill the fields by position (kind, who, answer, ms, asker), so a
// field moved or inserted in Step has to be followed in each of them.
Step asks(std::string device, std::string answer) {
  return {Step::kAsk, std::move(device), std::move(answer), 0, kUserOne};
}
Step wait(std::uint64_t ms) { return {Step::kWait, {}, {}, ms, kUserOne}; }
// An empty answer means the decision went through. The asker may differ from the signed-in
// account, which lets a script decide a request after changing accounts.
Step allow(std::string device, std::string answer = "", std::string asker = kUserOne) {
  return {Step::kAllow, std::move(device), std::move(answer), 0, std::move(asker)};
}
Step refuse(std::string device, std::string answer = "") {
  return {Step::kRefuse, std::move(device), std::move(answer), 0, kUserOne};
}
Step off() { return {Step::kOffCode, {}, {}, 0, kUserOne}; }
Step on() { return {Step::kOn, {}, {}, 0, kUserOne}; }
Step as(std::string sub) { return {Step::kAs, std::move(sub), {}, 0, kUserOne}; }
// As a hand-edited file would have it, for the signed-in account.
Step seed_phone(std::string device) { return {Step::kSeedPhone, std::move(device), {}, 0, kUserOne}; }
Step seed_denied(std::string device) { return {Step::kSeedDenied, std::move(device), {}, 0, kUserOne}; }

// A script and the state it must leave behind. The fields pending and listed differ when a request
// has expired but is still held: it counts in listed and is absent from pending.
struct PairingCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> pending;  // the signed-in account's live requests, by device
  std::size_t listed;                // requests held, live or not
  std::map<std::string, std::vector<std::string>> phones;  // described, per account
  std::map<std::string, std::vector<std::string>> denied;
  std::size_t consents;
};

class PhoneLinkTest : public PhoneRig {
 protected:
  // Carries out one step. The account in sub is both input and output: kAs changes it, the seeding
  // steps write to it, and the test afterwards asks for the status of whichever account it ends
  // on. The ASSERT under kOffCode leaves just this function, so the script would go on with its
  // next step.
  void run(const Step& step, std::string& sub) {
    switch (step.kind) {
      case Step::kAsk: EXPECT_EQ(ask(step.who), step.answer) << "ask " << step.who; break;
      case Step::kWait: advance(step.ms); break;
      case Step::kAllow:
      case Step::kRefuse: {
        // The request is looked up by device and asker, then decided by its id. The signed-in
        // account is not passed, so an allowed phone must land with the account that asked.
        auto done = phone_link::apply_decision(state(), request_of(step.who, step.asker), step.kind == Step::kAllow);
        // Reduces the result to one word: empty for success, "expired" for a late decision, "save"
        // for another fault. No script expects "save", so such a fault fails the case.
        std::string answer = done                                                        ? ""
                             : done.error().fault == phone_link::DecisionFault::kExpired ? kExpiredWord
                                                                                         : "save";
        EXPECT_EQ(answer, step.answer) << "decide " << step.who;
        break;
      }
      case Step::kOffCode: ASSERT_TRUE(phone_link::switch_link(state(), false).ok()); break;
      case Step::kOn: switch_on(); break;
      case Step::kAs:
        sub = step.who;
        sign_in_as(sub);
        break;
      case Step::kSeedPhone:
        // Seeding edits the settings directly and bypasses the pairing operations. That is how a
        // script gets states such as a phone that is both approved and denied. The two times are
        // the ones describe prints as "@-5000 last=@-4000".
        store().settings.with([&](phone_link::Settings& s) {
          s.phones[sub].push_back(Phone{step.who, "Old", kStartMs - 5000, kStartMs - 4000});
        });
        break;
      case Step::kSeedDenied:
        store().settings.with([&](phone_link::Settings& s) { s.denied[sub].push_back(step.who); });
        break;
    }
  }
};

TEST_F(PhoneLinkTest, PairingFollowsItsRulesOnTheClock) {
  const std::string a = "phone-aaaa";
  // d(1) gives "phone-0001", long enough for the device id rule. In the sixth-request case at most
  // five requests are held: d(6) pushes out d(1), and when d(1) asks again it pushes out d(2).
  // That leaves 3, 4, 5, 6, 1 in order of filing, and seven consents published.
  auto d = [](int i) { return "phone-000" + std::to_string(i); };
  // A request lives 300'000 ms with the end excluded. At 299'999 a repeated ask files nothing and
  // a decision still works; at 300'000 the phone gets a new request and a decision answers
  // "expired". A new request replaces the expired one of the same phone, hence listed stays 1 with
  // two consents.
  const PairingCase cases[] = {
      {"an unpaired phone files a request", {asks(a, kAwaitingCode)}, {a}, 1, {}, {}, 1},
      {"asking again while the request lives files nothing",
       {asks(a, kAwaitingCode), wait(299'999), asks(a, kAwaitingCode)},
       {a},
       1,
       {},
       {},
       1},
      {"after five minutes the phone gets a new request",
       {asks(a, kAwaitingCode), wait(300'000), asks(a, kAwaitingCode)},
       {a},
       1,
       {},
       {},
       2},
      {"a decision at the expiry is too late, though the request is still held",
       {asks(a, kAwaitingCode), wait(300'000), allow(a, kExpiredWord)},
       {},
       1,
       {},
       {},
       1},
      {"a decision just before the expiry allows, and the first use is recorded",
       {asks(a, kAwaitingCode), wait(299'999), allow(a), asks(a, "")},
       {},
       0,
       {{kUserOne, {a + " Pixel 8 @299999 last=@299999"}}},
       {},
       1},
      {"a sixth request drops the oldest, whose phone then asks anew",
       {asks(d(1), kAwaitingCode), asks(d(2), kAwaitingCode), asks(d(3), kAwaitingCode), asks(d(4), kAwaitingCode),
        asks(d(5), kAwaitingCode), asks(d(6), kAwaitingCode), asks(d(1), kAwaitingCode)},
       {d(3), d(4), d(5), d(6), d(1)},
       5,
       {},
       {},
       7},
      {"allowing replaces an earlier entry and lifts the refusal",
       {asks(a, kAwaitingCode), seed_phone(a), seed_denied(a), wait(1000), allow(a)},
       {},
       0,
       {{kUserOne, {a + " Pixel 8 @1000 last=null"}}},
       {{kUserOne, {}}},
       1},
      {"refusing twice lists the device once",
       {asks(a, kAwaitingCode), seed_denied(a), refuse(a), asks(a, kDeniedCode)},
       {},
       0,
       {},
       {{kUserOne, {a}}},
       1},
      {"a refusal has no expiry",
       {asks(a, kAwaitingCode), refuse(a), wait(3'000'000), asks(a, kDeniedCode)},
       {},
       0,
       {},
       {{kUserOne, {a}}},
       1},
      {"a device in both lists is denied",
       {seed_phone(a), seed_denied(a), asks(a, kDeniedCode)},
       {},
       0,
       {{kUserOne, {a + " Old @-5000 last=@-4000"}}},
       {{kUserOne, {a}}},
       0},
      {"requests are kept per account and decided for the account that asked",
       {asks(a, kAwaitingCode), as(kUserTwo), asks(a, kAwaitingCode), allow(a, "", kUserOne), asks(a, kAwaitingCode)},
       {a},
       1,
       {{kUserOne, {a + " Pixel 8 @0 last=null"}}},
       {},
       2},
      {"switching off drops the requests and refuses every phone",
       {asks(a, kAwaitingCode), off(), asks(a, kOffCode), on(), asks(a, kAwaitingCode)},
       {a},
       1,
       {},
       {},
       2},
      {"switching on keeps the requests", {asks(a, kAwaitingCode), on()}, {a}, 1, {}, {}, 1},
  };
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a rig of its own, since phones or requests left by the one before would show
    // up in its lists. The clock is set back too, because earlier scripts have moved it and
    // describe measures from kStartMs.
    start();
    now_ = kStartMs;
    std::string sub = kUserOne;
    sign_in_as(sub);
    switch_on();
    // Called for its side effect: it uses up the events of the setup, so that the counts below
    // cover the script alone.
    kinds_published();
    for (const Step& step : c.steps) run(step, sub);

    std::vector<std::string> pending;
    // status_view leaves out expired requests and those of other accounts, while the store's own
    // list, checked next, still has the expired ones.
    for (const auto& r : phone_link::status_view(state(), sub).pending) pending.push_back(r.device_id);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(store().pending.copy().size(), c.listed);
    std::map<std::string, std::vector<std::string>> phones;
    // An account whose list is empty adds nothing to this map. The denied lists are compared as
    // they stand, so there an emptied list counts: lifting the one refusal of kUserOne leaves
    // {kUserOne, {}}, not an empty map.
    for (const auto& [account, list] : settings().phones) {
      for (const Phone& p : list) phones[account].push_back(describe(p));
    }
    EXPECT_EQ(phones, c.phones);
    EXPECT_EQ(settings().denied, c.denied);

    auto consents = published("phone.consent");
    EXPECT_EQ(consents.size(), c.consents);
    std::set<std::string> ids;
    // A repeated id collapses in the set and makes it smaller than the number of events; a missing
    // id reads as "" and collapses likewise from the second on.
    for (const auto& e : consents) ids.insert(e.value("requestId", ""));
    EXPECT_EQ(ids.size(), consents.size()) << "every request has an id of its own";
  }
}

TEST_F(PhoneLinkTest, AConsentEventNamesTheRequestTheStatusThenShows) {
  sign_in_as(kUserOne);
  switch_on();
  // The control characters and outer blanks must be gone from both the event and the status, which
  // show "Pixel 8".
  ASSERT_EQ(ask("phone-aaaa", "  \x01Pixel\x7f 8\t"), kAwaitingCode);
  auto consents = published("phone.consent");
  ASSERT_EQ(consents.size(), 1u);
  std::string id = request_of("phone-aaaa");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // Compared as text, so the exact set of keys counts: the event has no device id. A json object
  // dumps its keys in alphabetical order, whereas status_text below has an order of its own. The
  // expiry is the filing time plus 300'000 ms.
  EXPECT_EQ(consents[0].dump(), R"({"deviceName":"Pixel 8","expiresAt":)" + std::to_string(kStartMs + 300'000) +
                                    R"(,"requestId":")" + id + "\"}");
  EXPECT_EQ(phone_link::status_text(phone_link::status_view(state(), std::string(kUserOne))),
            R"({"enabled":true,"connected":false,"name":")" + phone_link::computer_name() +
                R"(","phones":[],"pending":[{"requestId":")" + id +
                R"(","deviceId":"phone-aaaa","deviceName":"Pixel 8","expiresAt":)" +
                std::to_string(kStartMs + 300'000) + R"(}],"error":null})");
}

TEST_F(PhoneLinkTest, TheDeviceIdRuleAndTheShapeOfTheParams) {
  sign_in_as(kUserOne);
  switch_on();
  // An id passes with 8 to 64 characters, and letters of either case, digits and hyphens are
  // accepted; underscore, space and a non-ASCII letter are refused. Params of the wrong shape get
  // the same answer as a refused device. The name never decides: missing or a number, the request
  // is still filed.
  const struct {
    nlohmann::json params;
    // A reference, so it has to name one of the strings at the top, which outlive the table.
    const std::string& answer;
  } cases[] = {
      {{{"device", {{"id", "abcdefg"}}}}, kDeniedCode},  // 7
      {{{"device", {{"id", "abcdefgh"}}}}, kAwaitingCode},  // 8, no name
      {{{"device", {{"id", std::string(64, 'a')}}}}, kAwaitingCode},
      {{{"device", {{"id", std::string(65, 'a')}}}}, kDeniedCode},
      {{{"device", {{"id", "ABC-def-123"}, {"name", 7}}}}, kAwaitingCode},
      {{{"device", {{"id", "device_0001"}}}}, kDeniedCode},
      {{{"device", {{"id", "device 0001"}}}}, kDeniedCode},
      {{{"device", {{"id", "devic\xc3\xa9-0001"}}}}, kDeniedCode},
      {{{"device", {{"id", 12345678}}}}, kDeniedCode},
      {{{"device", {{"name", "Pixel"}}}}, kDeniedCode},
      {{{"device", "phone-aaaa"}}, kDeniedCode},
      {{{"id", "phone-aaaa"}}, kDeniedCode},
      {nlohmann::json::array({"phone-aaaa"}), kDeniedCode},
      {nullptr, kDeniedCode},
  };
  // All rows share one rig. Three of them file a request, which stays within the five that are
  // held; with more than five, the oldest would be dropped, and that is "abcdefgh", the one looked
  // up below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(ask_with(c.params), c.answer);
  }
  // A phone without a name is shown as one.
  for (const auto& r : store().pending.copy()) {
    if (r.device_id == "abcdefgh") EXPECT_EQ(r.device_name, "Phone");
  }
}

TEST_F(PhoneLinkTest, SignedOutOrSwitchedOffEveryPhoneIsRefused) {
  // Switched on first, so the first refusal is due to the missing account alone; after signing in,
  // the second is due to the switch alone.
  switch_on();
  EXPECT_EQ(ask("phone-aaaa"), kOffCode);  // nobody signed in
  sign_in_as(kUserOne);
  ASSERT_TRUE(phone_link::switch_link(state(), false).ok());
  EXPECT_EQ(ask("phone-aaaa"), kOffCode);
  EXPECT_TRUE(store().pending.copy().empty());
  EXPECT_TRUE(published("phone.consent").empty());
}

TEST_F(PhoneLinkTest, AnAllowedPhoneWritesItsLastUseAtMostOnceAMinute) {
  // The first use has no earlier one to compare with and is written. The second is written when
  // more than 60'000 ms have passed: a gap of exactly 60'000 still leaves one write and a last use
  // of 0, while 61'000 gives two.
  const struct {
    std::uint64_t gap;
    int writes;
    std::uint64_t last_used;  // after the start
  } cases[] = {{30'000, 1, 0}, {60'000, 1, 0}, {61'000, 2, 61'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    start();
    now_ = kStartMs;
    sign_in_as(kUserOne);
    switch_on();
    store().settings.with([](phone_link::Settings& s) {
      s.phones[kUserOne].push_back(Phone{"phone-aaaa", "Pixel", kStartMs - 1, std::nullopt});
    });
    kinds_published();
    // Created after switch_on, which saves the file itself and would otherwise add to the count.
    RenameCounter writes(paths::engine_dir(), phone_link::kSettingsFile);
    EXPECT_EQ(ask("phone-aaaa"), "");
    advance(c.gap);
    EXPECT_EQ(ask("phone-aaaa"), "");
    EXPECT_EQ(writes.take(), c.writes);
    // Reads the phone back from the file rather than from the settings in memory, so a last use
    // that never reached the disk fails here.
    auto stored = phone_link::read_phone(nlohmann::json::parse(slurp(phone_file()))["phones"][kUserOne][0].dump());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->last_used_at, kStartMs + c.last_used);
    EXPECT_TRUE(published("phone.changed").empty()) << "a use is no change the hub hears of";
  }
}

TEST_F(PhoneLinkTest, AClockBehindTheLastUseWritesNothing) {
  sign_in_as(kUserOne);
  switch_on();
  store().settings.with([](phone_link::Settings& s) {
    // The last use lies 500'000 ms ahead of the clock. The times are unsigned, so a plain "now
    // minus last use" would wrap to an enormous gap and pass for more than a minute.
    s.phones[kUserOne].push_back(Phone{"phone-aaaa", "Pixel", 1, kStartMs + 500'000});
  });
  RenameCounter writes(paths::engine_dir(), phone_link::kSettingsFile);
  EXPECT_EQ(ask("phone-aaaa"), "");
  EXPECT_EQ(writes.take(), 0);
}

TEST_F(PhoneLinkTest, TheStatusPublishesOnlyWhatChanged) {
  // The rows run in order on one rig, and each is judged against the state the row before it left.
  // A change of either the flag or the error text announces; repeating both does not.
  const struct {
    bool connected;
    std::optional<std::string> error;
    bool announced;
  } calls[] = {
      {false, std::nullopt, false},  // as at start
      {true, std::nullopt, true},
      {true, std::nullopt, false},
      {false, "The relay refused the link.", true},
      {false, "The relay refused the link.", false},
      {false, "The relay could not be reached.", true},  // the text alone
      {false, std::nullopt, true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.error.value_or("no error") + (c.connected ? ", connected" : ""));
    phone_link::publish_changed(state(), c.connected, c.error);
    EXPECT_EQ(published("phone.changed").size(), c.announced ? 1u : 0u);
    auto status = phone_link::status_view(state(), std::nullopt);
    EXPECT_EQ(status.connected, c.connected);
    EXPECT_EQ(status.error, c.error);
  }
  phone_link::publish_changed(state(), false, "Gone.");
  // The event is an empty object, so a listener has to read the status to learn what changed.
  EXPECT_EQ(published("phone.changed"), std::vector<nlohmann::json>{nlohmann::json::object()});
}

TEST_F(PhoneLinkTest, ASwitchWakesTheWaitingTaskAndKeepsAWakeUp) {
  // The second pass uses the same store. The first must therefore take the kept wake-up at its
  // end, or the next wait would finish at once and fail the ASSERT_FALSE below.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    // A context of the test's own: the wait is surely queued before the switch.
    boost::asio::io_context ctx;
    std::optional<bool> woke;
    boost::asio::co_spawn(ctx, store().wake().wait(), [&](std::exception_ptr, bool notified) { woke = notified; });
    // Runs the coroutine up to the point where it waits and returns without blocking; woke stays
    // empty until the wait ends.
    ctx.poll();
    ASSERT_FALSE(woke);
    ASSERT_TRUE(phone_link::switch_link(state(), on).ok());
    // A context that has stopped for lack of work runs nothing until it is restarted. The five
    // seconds are an upper bound, as run_for returns once the wait is done.
    ctx.restart();
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_EQ(woke, true);
    EXPECT_TRUE(store().wake().try_take()) << "a wake-up is kept for a task that was busy";
    EXPECT_FALSE(store().wake().try_take()) << "one at most";
    EXPECT_EQ(published("phone.changed").size(), 1u);
  }
}

TEST(PhoneLinkNames, ADeviceNameIsCleaned) {
  // The limit is 64 code points: 63 x and two é keep one é, which makes 65 bytes. Trimming comes
  // first, or 70 leading blanks would use up the limit and leave "Phone". The literal with \x85 is
  // split because the "e" after it would be read as another hex digit.
  const struct {
    std::string raw;
    std::string clean;
  } cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"  Pixel 8  ", "Pixel 8"},
      {"\x01\x1fPi\x7fx\xc2\x85"
       "el\xc2\x9f\n",
       "Pixel"},  // C0, DEL and C1 inside and around
      {"\xe3\x80\x80Pixel\xc2\xa0", "Pixel"},                 // Unicode white space
      {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "\xc3\xa9\xc3\xa9", std::string(63, 'x') + "\xc3\xa9"},  // code points, not bytes
      {std::string(70, ' ') + "Pixel", "Pixel"},  // trimmed before it is cut
      {" \t\x01\x7f\xc2\x80 ", "Phone"},
      {"", "Phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(phone_link::clean_device_name(c.raw), c.clean);
  }
}

TEST(PhoneLinkNames, TheComputerNameIsTheHostNameAsGiven) {
  // Blank names, including tabs and the ideographic space, fall back to "My computer", and so does
  // "study\xff", since the byte ff cannot occur in UTF-8. A usable name keeps its outer blanks,
  // unlike a phone's name.
  const struct {
    std::optional<std::string> host;
    std::string shown;
  } cases[] = {
      {std::nullopt, "My computer"},     {"", "My computer"},          {"   ", "My computer"},
      {"\t\xe3\x80\x80", "My computer"}, {"study\xff", "My computer"}, {"  study-pc ", "  study-pc "},
      {"study-pc", "study-pc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(failed)"));
    EXPECT_EQ(phone_link::computer_name_from(c.host), c.shown);
  }
}

// phone.json as the operations leave it.
class PhoneFileTest : public PhoneRig {};

TEST_F(PhoneFileTest, AFreshSwitchWritesTheDefaultsWithTheLinkId) {
  switch_on();
  // The comparison is by bytes, which pins the order of the keys, the indent of two spaces and the
  // missing newline at the end. The link id is the one made up at start, now saved for the first
  // time.
  EXPECT_EQ(slurp(phone_file()),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"linkId\": \"" +
                settings().link_id +
                "\",\n"
                "  \"name\": null,\n"
                "  \"phones\": {},\n"
                "  \"denied\": {}\n"
                "}");
  // File and directory are open to their owner alone, and no temporary file remains after the
  // save.
  EXPECT_EQ(mode_of(phone_file()), 0600u);
  EXPECT_EQ(mode_of(paths::engine_dir()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(phone_file().string() + ".tmp"));
}

TEST_F(PhoneFileTest, TwoAccountsAreWrittenBackInTheirOwnFormOnly) {
  // The callback puts the file in place before the engine loads its settings. Keys are out of
  // order, "colour" and "extra" are unknown, and phone-dddd has no lastUsedAt.
  start([](const std::filesystem::path&) {
    put(paths::engine_dir() / phone_link::kSettingsFile, R"({
  "denied": {"auth0|b": ["phone-bbbb", "phone-cccc"]},
  "phones": {
    "auth0|a": [{"lastUsedAt": null, "approvedAt": 10, "name": "A", "id": "phone-aaaa", "colour": "red"},
                {"id": "phone-dddd", "name": "D", "approvedAt": 11},
                {"id": "phone-eeee", "name": "E", "approvedAt": 12, "lastUsedAt": 18446744073709551615}],
    "auth0|b": [{"id": "phone-bbbb", "name": "B", "approvedAt": 13, "lastUsedAt": 14}]
  },
  "linkId": "link-kept", "enabled": false, "name": "Study PC", "extra": {"x": 1}
})");
  });
  // Removing the device takes it out of both the phones and the denied list of its account, and
  // works with the link switched off. The save then rewrites the whole file.
  ASSERT_TRUE(phone_link::remove_device(state(), "auth0|b", "phone-bbbb").ok());
  // Unknown keys are gone, the missing lastUsedAt is written as null, and the emptied list of
  // "auth0|b" stays. The largest 64-bit value comes back digit for digit, which a detour through a
  // double would not allow.
  EXPECT_EQ(slurp(phone_file()), R"({
  "enabled": false,
  "linkId": "link-kept",
  "name": "Study PC",
  "phones": {
    "auth0|a": [
      {
        "id": "phone-aaaa",
        "name": "A",
        "approvedAt": 10,
        "lastUsedAt": null
      },
      {
        "id": "phone-dddd",
        "name": "D",
        "approvedAt": 11,
        "lastUsedAt": null
      },
      {
        "id": "phone-eeee",
        "name": "E",
        "approvedAt": 12,
        "lastUsedAt": 18446744073709551615
      }
    ],
    "auth0|b": []
  },
  "denied": {
    "auth0|b": [
      "phone-cccc"
    ]
  }
})");
  EXPECT_EQ(phone_link::status_view(state(), std::nullopt).name, "Study PC");
  // Unknown keys do not make a file unusable, so nothing was set aside.
  EXPECT_FALSE(std::filesystem::exists(phone_file().string() + ".bad"));
}

TEST(PhoneFileStarts, TheLinkIdOnceSavedSurvivesARestart) {
  TempDir dir;
  auto first = phone_link::load_at_start(dir.path());
  std::string id = first->settings.copy().link_id;
  // Saving is what makes the id last: without it the next load would make up another.
  ASSERT_TRUE(
      first->settings.with([&](const phone_link::Settings& s) { return phone_link::save_file(*first, s); }).ok());
  EXPECT_EQ(phone_link::load_at_start(dir.path())->settings.copy().link_id, id);
  EXPECT_EQ(phone_link::load_at_start(dir.path())->settings.copy(), first->settings.copy());
}

TEST(PhoneFileStarts, AFileThatCannotBeUsedIsSetAsideOnceBeforeTheFirstSave) {
  TempDir dir;
  // The first phone is valid and the second has a negative time, so the file as a whole cannot be
  // used.
  const std::string bad = R"({"enabled": true, "linkId": "link-x", "phones": {"s": [
    {"id": "phone-aaaa", "name": "A", "approvedAt": 1}, {"id": "phone-bbbb", "name": "B", "approvedAt": -1}]}})";
  put(dir / phone_link::kSettingsFile, bad);
  auto store = phone_link::load_at_start(dir.path());
  EXPECT_FALSE(store->settings.copy().enabled);
  EXPECT_EQ(slurp(dir / phone_link::kSettingsFile), bad) << "reading leaves the file alone";
  // Saved twice because the second save must not set the file aside again: that would replace the
  // original text in the .bad file with the output of the first save.
  for (int save = 0; save < 2; ++save) {
    ASSERT_TRUE(
        store->settings.with([&](const phone_link::Settings& s) { return phone_link::save_file(*store, s); }).ok());
    EXPECT_EQ(slurp(dir / (std::string(phone_link::kSettingsFile) + ".bad")), bad);
  }
  EXPECT_FALSE(phone_link::load_at_start(dir.path())->settings.copy().enabled);
  // Equal ids show that the new file is readable, since an unusable one would get a fresh id at
  // each load.
  EXPECT_EQ(phone_link::load_at_start(dir.path())->settings.copy().link_id, store->settings.copy().link_id);
}

TEST(PhoneFileStarts, AMissingFileIsNoFileToSetAside) {
  TempDir dir;
  // The directory "engine" does not exist yet: loading copes with that, and the save has to create
  // it.
  auto store = phone_link::load_at_start(dir.path() / "engine");
  ASSERT_TRUE(
      store->settings.with([&](const phone_link::Settings& s) { return phone_link::save_file(*store, s); }).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "engine" / phone_link::kSettingsFile));
  EXPECT_FALSE(std::filesystem::exists(dir / "engine" / (std::string(phone_link::kSettingsFile) + ".bad")));
}

}  // namespace
}  // namespace tessivar::testing
