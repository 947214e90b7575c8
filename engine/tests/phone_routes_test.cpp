// The phone routes through the real server: who may call them, their
// replies and errors to the byte, a save that fails, and the events the hub
// follows on its stream.
#include "phone_fixture.hpp"

#include "account/account.hpp"
#include "support/rename_counter.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::testing {
namespace {

// Drives the phone routes of a running engine and checks each reply against the settings in
// memory, the waiting requests, the saves, the link's wake-up and the published events. Most tests
// sign in, switch the link on, let a phone ask, take the id of that request and send the hub's
// answer to it. What was published or saved is counted since the last look, so tests clear the
// events of their own setup before the calls they measure. Time moves only where a test advances
// the rig's clock, which makes expiry times exact numbers.
constexpr const char* kPhoneHubOnly = R"({"error":{"code":"hub_only","message":"Only Tessivar Hub can do this."}})";
constexpr const char* kPhoneSignedOut = R"({"error":{"code":"signed_out","message":"Sign in first."}})";
constexpr const char* kPhoneExpired =
    R"({"error":{"code":"request_expired","message":"This request has expired. Ask the phone to try again."}})";
// The x delimiter is needed because the text itself holds a parenthesis followed by a quote, which
// would end a plain raw string. The message is the one a save gives when break_saves() has put a
// folder in its way.
constexpr const char* kPhoneSaveFailed = R"x({"error":{"code":"save_failed","message":"File exists (os error 17)"}})x";

class PhoneRoutesTest : public PhoneRig {
 protected:
  // Content-Type goes out only together with a body, and a null type leaves it out even then.
  // Without a body the request carries an empty one and no such header, which is how the DELETE
  // calls go.
  HttpReply send(const std::string& method, const std::string& path, const std::string& secret,
                 std::optional<std::string> body = std::nullopt, const char* type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (body && type != nullptr) headers.emplace_back("Content-Type", type);
    return engine_->call(RequestSpec{method, "/engine/v1/phone" + path, secret, headers, body.value_or(""), {}});
  }
  HttpReply get_status(const std::string& secret) { return send("GET", "", secret); }
  HttpReply set_enabled(bool on, const std::string& secret) {
    return send("POST", "/enabled", secret, on ? R"({"enabled":true})" : R"({"enabled":false})");
  }
  HttpReply decide(const std::string& id, bool allow, const std::string& secret) {
    // The id goes into the path as it is, so tests can also pass shortened, lengthened or unknown
    // ids.
    return send("POST", "/requests/" + id, secret, allow ? R"({"allow":true})" : R"({"allow":false})");
  }
  HttpReply forget(const std::string& id, const std::string& secret) {
    return send("DELETE", "/devices/" + id, secret);
  }

  // The status as the routes write it.
  std::string status(const std::optional<std::string>& sub) {
    // Built from the state at the moment of the call, so call it after the request it is compared
    // with. The sub chooses whose lists appear, which lets a test look at an account that is no
    // longer signed in.
    return phone_link::status_text(phone_link::status_view(state(), sub));
  }
  std::string empty_status(bool enabled) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"connected":false,"name":")" +
           phone_link::computer_name() + R"(","phones":[],"pending":[],"error":null})";
  }
  // A folder at the temp file's path makes the save fail whatever rights the tests run with. It
  // stays empty, so a plain remove() of that path repairs saving.
  void break_saves() { std::filesystem::create_directories(phone_file().string() + ".tmp"); }
};

TEST_F(PhoneRoutesTest, EveryAppReadsTheStatusSignedOutWithoutLists) {
  sign_in_as(kUserOne);
  switch_on();
  ASSERT_EQ(ask("phone-aaaa"), phone_link::kAwaiting);
  HttpReply mine = get_status(app_);
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.header("content-type"), "application/json");
  EXPECT_EQ(mine.body, status(std::string(kUserOne)));
  // Comparing with status() alone would also pass if both sides lost the request, so the phone's
  // id is looked for as well.
  EXPECT_NE(mine.body.find("phone-aaaa"), std::string::npos);
  EXPECT_EQ(mine.body.find(kUserOne), std::string::npos) << "the asking account is never shown";

  engine_->call(RequestSpec{"POST", "/engine/v1/account/sign-out", hub_, {}, {}, {}});
  ASSERT_FALSE(account::user_sub(*state().account));
  HttpReply out = get_status(app_);
  EXPECT_EQ(out.status, 200);
  // The switch still shows as on because it does not depend on the account, while the request made
  // above no longer appears.
  EXPECT_EQ(out.body, empty_status(true));
}

TEST_F(PhoneRoutesTest, OnlyTheHubChangesAnythingAndABadBodyIsTheReadersToRefuse) {
  sign_in_as(kUserOne);
  switch_on();
  ASSERT_EQ(ask("phone-aaaa"), phone_link::kAwaiting);
  std::string id = request_of("phone-aaaa");
  // Gives the DELETE case a denied phone to lose. It changes memory directly, without going
  // through a route.
  store().settings.with([](phone_link::Settings& s) { s.denied[kUserOne] = {"phone-dddd"}; });
  // Clears the events of the setup, so the check at the end sees only what the cases below cause.
  kinds_published();
  RenameCounter writes(paths::engine_dir(), phone_link::kSettingsFile);

  // The request is still waiting and the link is on, so each refused call would have something to
  // change if it got through.
  const struct {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    const char* type;
    int status;
    std::string reply;  // exact, or the start of the reader's plain text
  } cases[] = {
      {"POST", "/enabled", R"({"enabled":false})", "application/json", 403, kPhoneHubOnly},
      {"POST", "/requests/" + id, R"({"allow":true})", "application/json", 403, kPhoneHubOnly},
      {"DELETE", "/devices/phone-dddd", std::nullopt, nullptr, 403, kPhoneHubOnly},
      {"POST", "/enabled", R"({"on":false})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/enabled", R"({"enabled":"false"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/requests/" + id, R"({"allow":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/requests/" + id, R"({"allow":)", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"POST", "/enabled", R"({"enabled":false})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
  };
  // The bad bodies are sent by both apps and get the same answer, so the body is read before the
  // caller is checked: an ordinary app with a malformed body gets 422, not 403.
  for (const std::string* secret : {&app_, &hub_}) {
    for (const auto& c : cases) {
      // These bodies are valid, so the hub would succeed and change the state that the checks
      // after the loop rely on.
      if (c.status == 403 && secret == &hub_) continue;
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.value_or("") + (secret == &hub_ ? " hub" : ""));
      HttpReply r = send(c.method, c.path, *secret, c.body, c.type);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body, c.reply);
      } else {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix; the rest of the reader's message is left open.
        EXPECT_EQ(r.body.rfind(c.reply, 0), 0u) << r.body;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      }
    }
  }
  EXPECT_TRUE(settings().enabled);
  EXPECT_EQ(settings().denied.at(kUserOne), std::vector<std::string>{"phone-dddd"});
  EXPECT_EQ(store().pending.copy().size(), 1u);
  EXPECT_EQ(writes.take(), 0);
  EXPECT_TRUE(published("phone.changed").empty());
}

TEST_F(PhoneRoutesTest, SwitchingAnswersTheStatusSavesWakesAndAnnouncesEvenWhenUnchanged) {
  sign_in_as(kUserOne);
  kinds_published();
  RenameCounter writes(paths::engine_dir(), phone_link::kSettingsFile);
  // The second true changes nothing, yet it must save, wake and announce like the first.
  for (bool on : {true, true, false}) {
    SCOPED_TRACE(on);
    HttpReply r = set_enabled(on, hub_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, empty_status(on));
    EXPECT_EQ(writes.take(), 1);
    // Taking the wake-up uses it up, so each round has to bring its own.
    EXPECT_TRUE(store().wake().try_take());
    EXPECT_EQ(published("phone.changed"), std::vector<nlohmann::json>{nlohmann::json::object()});
  }
}

TEST_F(PhoneRoutesTest, SwitchingOffDropsTheRequestsSoADecisionComesTooLate) {
  sign_in_as(kUserOne);
  switch_on();
  ASSERT_EQ(ask("phone-aaaa"), phone_link::kAwaiting);
  std::string id = request_of("phone-aaaa");
  ASSERT_EQ(set_enabled(false, hub_).status, 200);
  // Switched on again so that the 410 below comes from the dropped request and not from the link
  // being off.
  ASSERT_EQ(set_enabled(true, hub_).status, 200);
  HttpReply r = decide(id, true, hub_);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, kPhoneExpired);
}

TEST_F(PhoneRoutesTest, ADecisionIsTooLateAtTheExpiryAndUnknownIdsAreExpiredToo) {
  sign_in_as(kUserOne);
  switch_on();
  ASSERT_EQ(ask("phone-aaaa"), phone_link::kAwaiting);
  std::string id = request_of("phone-aaaa");
  kinds_published();
  RenameCounter writes(paths::engine_dir(), phone_link::kSettingsFile);
  // One unknown id, the real one without its first character and the real one with a character
  // added: only the whole id may match.
  for (const std::string& asked : {std::string("no-such-request"), id.substr(1), id + "0"}) {
    HttpReply r = decide(asked, true, hub_);
    EXPECT_EQ(r.status, 410) << asked;
    EXPECT_EQ(r.body, kPhoneExpired);
  }
  // Lands exactly on the expiry, which already counts as too late.
  advance(phone_link::kRequestLifeMs);
  HttpReply late = decide(id, true, hub_);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, kPhoneExpired);
  EXPECT_EQ(store().pending.copy().size(), 1u) << "held until the next request sweeps it";
  EXPECT_EQ(writes.take(), 0);
  EXPECT_TRUE(published("phone.changed").empty());
}

TEST_F(PhoneRoutesTest, ADecisionChangesTheAskingAccountAndAnswersForTheOneSignedInNow) {
  sign_in_as(kUserOne);
  switch_on();
  ASSERT_EQ(ask("phone-aaaa", "Ada's phone"), phone_link::kAwaiting);
  std::string id = request_of("phone-aaaa");
  // The first request stays with kUserOne, who was signed in when it was made, while the next one
  // belongs to kUserTwo.
  sign_in_as(kUserTwo);
  ASSERT_EQ(ask("phone-bbbb"), phone_link::kAwaiting);
  std::string other = request_of("phone-bbbb", kUserTwo);
  kinds_published();
  // Separates the time of asking from the time of approval: below, expiresAt is still kStartMs +
  // 300000, while approvedAt is kStartMs + 1234.
  advance(1234);

  HttpReply r = decide(id, true, hub_);
  EXPECT_EQ(r.status, 200);
  // The reply shows kUserTwo's waiting request and nothing of the phone just allowed, which went
  // to kUserOne.
  EXPECT_EQ(r.body, R"({"enabled":true,"connected":false,"name":")" + phone_link::computer_name() +
                        R"(","phones":[],"pending":[{"requestId":")" + other +
                        R"(","deviceId":"phone-bbbb","deviceName":"Pixel 8","expiresAt":)" +
                        std::to_string(kStartMs + 300'000) + R"(}],"error":null})");
  EXPECT_EQ(published("phone.changed").size(), 1u);
  EXPECT_EQ(status(std::string(kUserOne)),
            R"({"enabled":true,"connected":false,"name":")" + phone_link::computer_name() +
                R"(","phones":[{"id":"phone-aaaa","name":"Ada's phone","approvedAt":)" +
                std::to_string(kStartMs + 1234) + R"(,"lastUsedAt":null}],"pending":[],"error":null})");

  HttpReply refused = decide(other, false, hub_);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, empty_status(true));
  EXPECT_EQ(settings().denied.at(kUserTwo), std::vector<std::string>{"phone-bbbb"});
  EXPECT_EQ(settings().phones.count(kUserTwo), 0u) << "a refusal leaves the phones alone";
  // The refusal is remembered, so asking again is denied at once instead of waiting for a new
  // decision.
  EXPECT_EQ(ask("phone-bbbb"), phone_link::kDenied);
}

TEST_F(PhoneRoutesTest, ForgettingNeedsASignInAndAlwaysSavesAndAnnounces) {
  // One allowed and one denied phone, so the loop below removes from both lists.
  store().settings.with([](phone_link::Settings& s) {
    s.phones[kUserOne] = {phone_link::Phone{"phone-aaaa", "A", 1, std::nullopt}};
    s.denied[kUserOne] = {"phone-bbbb"};
  });
  HttpReply out = forget("phone-aaaa", hub_);
  EXPECT_EQ(out.status, 409);
  EXPECT_EQ(out.body, kPhoneSignedOut);
  // Nobody is signed in here either, yet the ordinary app gets the hub refusal rather than the
  // sign-in error.
  EXPECT_EQ(forget("phone-aaaa", app_).body, kPhoneHubOnly) << "the caller is checked first";
  EXPECT_EQ(settings().phones.at(kUserOne).size(), 1u);

  sign_in_as(kUserOne);
  kinds_published();
  RenameCounter writes(paths::engine_dir(), phone_link::kSettingsFile);
  for (const char* id : {"phone-aaaa", "phone-bbbb", "phone-never-seen"}) {
    SCOPED_TRACE(id);
    HttpReply r = forget(id, hub_);
    EXPECT_EQ(r.status, 200);
    // The link was not switched on in this test, hence false. Denied phones have no place in the
    // status, so all three rounds give the same text.
    EXPECT_EQ(r.body, empty_status(false));
    EXPECT_EQ(writes.take(), 1);
    EXPECT_EQ(published("phone.changed").size(), 1u);
  }
  // Using at() also requires that the account keeps its entry once the list is empty, since it
  // throws on a missing key.
  EXPECT_EQ(settings().phones.at(kUserOne).size(), 0u);
  EXPECT_EQ(settings().denied.at(kUserOne).size(), 0u);
  EXPECT_EQ(settings().phones.count(kUserTwo), 0u);
}

TEST_F(PhoneRoutesTest, AFailedSaveAnswers500AndKeepsTheChangeInMemoryUnannounced) {
  sign_in_as(kUserOne);
  switch_on();
  ASSERT_EQ(ask("phone-aaaa"), phone_link::kAwaiting);
  ASSERT_EQ(ask("phone-bbbb"), phone_link::kAwaiting);
  std::string id = request_of("phone-aaaa");
  break_saves();
  kinds_published();
  // Takes the wake-up left by the setup; otherwise the check after the failed switch would find
  // it.
  ASSERT_TRUE(store().wake().try_take()) << "the wake-up of the switch on";

  HttpReply off = set_enabled(false, hub_);
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, kPhoneSaveFailed);
  EXPECT_FALSE(store().wake().try_take()) << "only a saved switch wakes the link";
  HttpReply now = get_status(hub_);
  EXPECT_EQ(now.status, 200);
  // The switch is off in memory although its save failed, and the status reports memory.
  EXPECT_EQ(nlohmann::json::parse(now.body)["enabled"], false);
  EXPECT_EQ(store().pending.copy().size(), 2u) << "the requests go only with a saved switch";

  // The request outlived the failed switch, so this decision gets as far as its own save and
  // answers 500 instead of 410.
  HttpReply allowed = decide(id, true, hub_);
  EXPECT_EQ(allowed.status, 500);
  EXPECT_EQ(allowed.body, kPhoneSaveFailed);
  EXPECT_EQ(settings().phones.at(kUserOne).size(), 1u);
  EXPECT_EQ(decide(id, true, hub_).status, 410) << "the request stays taken";

  HttpReply forgot = forget("phone-aaaa", hub_);
  EXPECT_EQ(forgot.status, 500);
  EXPECT_EQ(forgot.body, kPhoneSaveFailed);
  EXPECT_TRUE(settings().phones.at(kUserOne).empty());
  EXPECT_TRUE(published("phone.changed").empty());

  // The next save that works writes everything memory holds.
  std::filesystem::remove(phone_file().string() + ".tmp");
  // Memory already says false, but an unchanged switch is saved too, so this call brings the file
  // up to date, including the phone forgotten above.
  ASSERT_EQ(set_enabled(false, hub_).status, 200);
  auto file = nlohmann::json::parse(slurp(phone_file()));
  EXPECT_EQ(file["enabled"], false);
  EXPECT_EQ(file["phones"][kUserOne], nlohmann::json::array());
}

TEST_F(PhoneRoutesTest, TheHubFollowsTheLinkOnItsEventStream) {
  sign_in_as(kUserOne);
  Connection stream(engine_->port());
  stream.send(render({"GET", "/engine/v1/events", hub_, {}, {}, {}}, engine_->port()));
  // Reads past the stream's opening event, so that the stream is known to be running before the
  // switch and the next read starts at the new event.
  stream.read_until("\"app\":\"hub\"}}\n\n");

  ASSERT_EQ(set_enabled(true, hub_).status, 200);
  // The two braces close the data and the event around it, and the blank line ends the event on
  // the stream. An empty data object ends the same way.
  std::string changed = stream.read_until("}}\n\n");
  EXPECT_NE(changed.find("event: phone.changed\ndata: {\"kind\":\"phone.changed\",\"at\":"), std::string::npos)
      << changed;
  EXPECT_NE(changed.find(",\"data\":{}}\n\n"), std::string::npos) << changed;

  ASSERT_EQ(ask("phone-aaaa", "Pixel 8"), phone_link::kAwaiting);
  std::string consent = stream.read_until("}}\n\n");
  EXPECT_NE(consent.find("event: phone.consent\n"), std::string::npos) << consent;
  // The data's keys come in alphabetical order, as nlohmann::json keeps them.
  EXPECT_NE(consent.find(R"("data":{"deviceName":"Pixel 8","expiresAt":)" + std::to_string(kStartMs + 300'000) +
                         R"(,"requestId":")" + request_of("phone-aaaa") + "\"}}\n\n"),
            std::string::npos)
      << consent;
}

}  // namespace
}  // namespace tessivar::testing
