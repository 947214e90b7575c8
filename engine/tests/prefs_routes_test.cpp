// The preference routes through the real service: setup state, notification
// switches, appearance and the web-access choice. Each reads its file
// leniently, saves byte-exact files, refuses other apps' writes and announces
// only successful saves.
#include "support/test_engine.hpp"

#include "runtime/events.hpp"
#include "support/event_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;

// Runs the preference routes on an engine built anew for each test and compares three things: the
// reply, the bytes of the file in the engine folder and the events published. Reading tests place
// a file by hand and ask for it as an ordinary app; writing tests send as the hub and then read
// the file back. Refusals are checked by what they leave behind, which is no new file, no changed
// file and no event. Taking the published events empties the subscription, so each look covers
// only what came since the one before.
class PrefsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two clients and the subscription are built from it in the
  // order they are declared, and are destroyed before it.
  TestEngine engine;
  std::string hub = engine.add_client("hub");
  // Stands for any app other than the hub: it may read every preference here, but its writes are
  // refused.
  std::string quodex = engine.add_client("quodex");
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);

  fs::path dir() const { return engine.home() / ".tessivar" / "engine"; }
  fs::path file(const std::string& name) const { return dir() / name; }
  // What the engine folder holds besides the client registry.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir()))
      // The folders start-up makes for its own stores are not the routes' files.
      if (e.path().filename() != "clients" && e.path().filename() != "analytics")
        out.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to compare with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  void write_file(const std::string& name, const std::string& text) {
    fs::create_directories(dir());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the next request reads it. Binary mode keeps newlines and odd bytes as given.
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so tests check with exists() when absence matters.
  std::string read_file(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  HttpReply send(const std::string& method, const std::string& target, const std::string& secret,
                 const std::string& body, bool json = true) {
    RequestSpec spec{method, target, secret, {}, body, {}};
    // Leaving the header out makes routes that read a body answer 415; the DELETE calls, which
    // send no body, do without it.
    if (json) spec.headers.emplace_back("Content-Type", "application/json");
    return engine.call(spec);
  }

  // The events published since the last call, as "kind data".
  std::vector<std::string> published() { return drain_events(events); }
};

constexpr const char* kHubOnly = R"({"error":{"code":"hub_only","message":"Only Tessivar Hub can do this."}})";
// The answer without a file, and also for a file that cannot be accepted as a whole.
constexpr const char* kDefaultSetup = R"({"done":false,"path":null,"at":null})";

// ---- setup ----------------------------------------------------------------------

TEST_F(PrefsTest, SetupFileReadsLeniently) {
  EXPECT_EQ(engine.get("/engine/v1/setup", quodex).body, kDefaultSetup);
  struct Case {
    const char* file;
    const char* answer;
  };
  // Unknown keys are skipped, missing ones become null and an unknown path is passed on as it
  // stands. One bad value discards the whole file: with "at" at -1, 1.5 or 1e3 even a valid
  // "done":true comes back as false. A repeated key, text after the object and a byte order mark
  // do the same.
  const Case cases[] = {
      {R"({"done":true})", R"({"done":true,"path":null,"at":null})"},
      {R"( {"done":true,"path":"Weird","at":5,"x":[1]} )", R"({"done":true,"path":"Weird","at":5})"},
      {R"({"done":"yes"})", kDefaultSetup},
      {R"({"done":true,"at":-1})", kDefaultSetup},
      {R"({"done":true,"at":1.5})", kDefaultSetup},
      {R"({"done":true,"at":1e3})", kDefaultSetup},
      {R"({"done":true,"done":true})", kDefaultSetup},
      {R"({"done":true} x)", kDefaultSetup},
      {"\xEF\xBB\xBF{\"done\":true}", kDefaultSetup},
  };
  for (const auto& c : cases) {
    write_file("setup.json", c.file);
    EXPECT_EQ(engine.get("/engine/v1/setup", quodex).body, c.answer) << c.file;
    // Holds for the rejected files too: reading falls back to the default without replacing what
    // is on disk.
    EXPECT_EQ(read_file("setup.json"), c.file) << "a read never rewrites";
  }
}

TEST_F(PrefsTest, SetupDoneKeepsOnlyKnownPathsAndWritesThePrettyFile) {
  struct Case {
    const char* body;
    const char* path;  // JSON form of the saved path
  };
  // An unknown word is no error here but is saved as null. The match is exact, so a capital letter
  // or a leading space is enough to lose the value, while a wrong type is refused in a later test.
  const Case cases[] = {
      {R"({"path":"cloud"})", R"("cloud")"}, {R"({"path":"existing","x":1})", R"("existing")"},
      {R"({"path":"Local"})", "null"},       {R"({"path":" api"})", "null"},
      {R"({"path":null})", "null"},          {"{}", "null"},
  };
  for (const auto& c : cases) {
    HttpReply r = send("POST", "/engine/v1/setup/done", hub, c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    auto reply = nlohmann::json::parse(r.body);
    // The time comes from the server, so it is taken from the reply and put back into the expected
    // texts, which can then be compared byte for byte.
    auto at = reply["at"].get<std::uint64_t>();
    EXPECT_EQ(r.body, std::string(R"({"done":true,"path":)") + c.path + R"(,"at":)" + std::to_string(at) + "}");
    // The file has the reply's key order, with two spaces of indentation and no newline at the
    // end.
    EXPECT_EQ(read_file("setup.json"), std::string("{\n  \"done\": true,\n  \"path\": ") + c.path +
                                           ",\n  \"at\": " + std::to_string(at) + "\n}");
    EXPECT_EQ(engine.get("/engine/v1/setup", quodex).body, r.body);
  }
  EXPECT_FALSE(fs::exists(file("setup.json.tmp")));
  EXPECT_TRUE(published().empty()) << "setup changes are not announced";
}

TEST_F(PrefsTest, SetupDoneLaterCallMovesTheTime) {
  auto first = nlohmann::json::parse(send("POST", "/engine/v1/setup/done", hub, "{}").body)["at"].get<std::uint64_t>();
  // Gives the clock time to move on, since the check below wants a strictly later time and would
  // fail on a tie.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = nlohmann::json::parse(send("POST", "/engine/v1/setup/done", hub, "{}").body)["at"].get<std::uint64_t>();
  EXPECT_GT(second, first);
}

TEST_F(PrefsTest, SetupWritesAreHubOnlyAndTheBodyIsReadFirst) {
  EXPECT_EQ(send("POST", "/engine/v1/setup/done", quodex, R"({"path":"local"})").body, kHubOnly);
  // The same app gets 415 rather than the hub refusal once the header is missing, which shows that
  // the body is read before the caller is checked.
  EXPECT_EQ(send("POST", "/engine/v1/setup/done", quodex, R"({"path":"local"})", false).status, 415);
  EXPECT_EQ(send("POST", "/engine/v1/setup/done", hub, R"({"path":1})").status, 422);
  EXPECT_FALSE(fs::exists(file("setup.json")));

  // Placed by hand so that there is something to delete; the refused DELETE must leave it, and the
  // hub's must remove it.
  write_file("setup.json", R"({"done":true})");
  EXPECT_EQ(send("DELETE", "/engine/v1/setup", quodex, "", false).body, kHubOnly);
  EXPECT_TRUE(fs::exists(file("setup.json")));
  HttpReply del = send("DELETE", "/engine/v1/setup", hub, "", false);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, kDefaultSetup);
  EXPECT_FALSE(fs::exists(file("setup.json")));
  EXPECT_EQ(send("DELETE", "/engine/v1/setup", hub, "", false).body, kDefaultSetup) << "no file is no error";
}

TEST_F(PrefsTest, EverySaveFailureIsSaveFailedWithTheOsText) {
  // A folder stands where each temp file would go, so no save can write it
  // (whoever runs the tests).
  for (const char* name : {"setup.json.tmp", "notifications.json.tmp", "appearance.json.tmp", "web.json.tmp"})
    fs::create_directories(file(name));
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // An empty object is a valid body for each of these routes, so only the save can fail.
  const Case cases[] = {
      {"POST", "/engine/v1/setup/done", "{}"},
      {"PUT", "/engine/v1/notifications", "{}"},
      {"PUT", "/engine/v1/appearance", "{}"},
      {"PUT", "/engine/v1/web/settings", "{}"},
  };
  for (const auto& c : cases) {
    HttpReply r = send(c.method, c.target, hub, c.body);
    EXPECT_EQ(r.status, 500) << c.target;
    auto e = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(e["code"], "save_failed") << c.target;
    // The wording and number of the error depend on the system, so only the form of the message is
    // checked.
    EXPECT_NE(e["message"].get<std::string>().find(" (os error "), std::string::npos) << r.body;
  }
  EXPECT_TRUE(published().empty()) << "a failed save is not announced";
}

// ---- notifications --------------------------------------------------------------

constexpr const char* kDefaultPrefs =
    R"({"enabled":true,"questions":true,"finished":true,"problems":true,"updates":true,"whenFocused":false})";

TEST_F(PrefsTest, NotificationFileReadsLeniently) {
  EXPECT_EQ(engine.get("/engine/v1/notifications", quodex).body, kDefaultPrefs);
  struct Case {
    const char* file;
    const char* answer;
  };
  // Missing switches take their defaults, but a null, a repeated key or a list discards the file.
  // The repeated "updates":false shows this, since the answer has it back at true. Key names are
  // matched by case, so "WhenFocused" counts as unknown and whenFocused stays false.
  const Case cases[] = {
      {R"({"enabled":false,"other":{"a":[1]}})",
       R"({"enabled":false,"questions":true,"finished":true,"problems":true,"updates":true,"whenFocused":false})"},
      {R"({"enabled":null})", kDefaultPrefs},
      {R"({"updates":false,"updates":false})", kDefaultPrefs},
      {R"({"WhenFocused":true})", kDefaultPrefs},
      {R"([true])", kDefaultPrefs},
  };
  for (const auto& c : cases) {
    write_file("notifications.json", c.file);
    EXPECT_EQ(engine.get("/engine/v1/notifications", quodex).body, c.answer) << c.file;
    EXPECT_EQ(read_file("notifications.json"), c.file);
  }
}

TEST_F(PrefsTest, NotificationPutReplacesAllSixAndAnnouncesThem) {
  // The old file has whenFocused on and the PUT does not mention it. The reply has it off, so a
  // PUT starts from the defaults and is not merged with the saved file.
  write_file("notifications.json", R"({"whenFocused":true})");
  HttpReply r = send("PUT", "/engine/v1/notifications", hub, R"({"updates":false})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"enabled":true,"questions":true,"finished":true,"problems":true,"updates":false,"whenFocused":false})");
  EXPECT_EQ(read_file("notifications.json"),
            "{\n  \"enabled\": true,\n  \"questions\": true,\n  \"finished\": true,\n  \"problems\": true,\n"
            "  \"updates\": false,\n  \"whenFocused\": false\n}");
  // The event carries the same six values as the reply, but with its keys in alphabetical order.
  EXPECT_EQ(
      published(),
      std::vector<std::string>{
          R"(notifications.changed {"enabled":true,"finished":true,"problems":true,"questions":true,"updates":false,"whenFocused":false})"});
  EXPECT_EQ(engine.get("/engine/v1/notifications", quodex).body, r.body);
  EXPECT_FALSE(fs::exists(file("notifications.json.tmp")));
}

TEST_F(PrefsTest, NotificationPutRefusals) {
  EXPECT_EQ(send("PUT", "/engine/v1/notifications", hub, R"({"whenFocused":"yes"})").status, 422);
  EXPECT_EQ(send("PUT", "/engine/v1/notifications", quodex, R"({"enabled":false})").body, kHubOnly);
  // A missing header is noticed before the wrong caller, as on the setup route.
  EXPECT_EQ(send("PUT", "/engine/v1/notifications", quodex, R"({"enabled":false})", false).status, 415);
  EXPECT_FALSE(fs::exists(file("notifications.json")));
  EXPECT_TRUE(published().empty());
}

// ---- appearance -----------------------------------------------------------------

constexpr const char* kDefaultLook = R"({"theme":"dark","font":"manrope","weight":"regular","saved":false})";

TEST_F(PrefsTest, AppearanceFileReadsLenientlyAndCleansValues) {
  EXPECT_EQ(engine.get("/engine/v1/appearance", quodex).body, kDefaultLook);
  struct Case {
    const char* file;
    const char* answer;
  };
  // Here "saved" tells whether a readable file exists, whatever the file itself says: an empty
  // object and a stored false both answer true. An unknown word such as "Light" resets only its
  // own value, while a null, a repeated key, trailing text, a byte order mark or invalid UTF-8
  // discards the file and answers false.
  const Case cases[] = {
      {"{}", R"({"theme":"dark","font":"manrope","weight":"regular","saved":true})"},
      {R"({"theme":"light","saved":false})", R"({"theme":"light","font":"manrope","weight":"regular","saved":true})"},
      {R"({"theme":"Light","font":"figtree","weight":"medium"})",
       R"({"theme":"dark","font":"figtree","weight":"medium","saved":true})"},
      {"not json", kDefaultLook},
      {R"({"theme":null})", kDefaultLook},
      {R"({"font":"mona","font":"host"})", kDefaultLook},
      {R"({"theme":"light"} {})", kDefaultLook},
      {"\xEF\xBB\xBF{}", kDefaultLook},
      {"{\"theme\":\"\xFF\"}", kDefaultLook},
  };
  for (const auto& c : cases) {
    write_file("appearance.json", c.file);
    EXPECT_EQ(engine.get("/engine/v1/appearance", quodex).body, c.answer) << c.file;
    EXPECT_EQ(read_file("appearance.json"), c.file);
  }
}

TEST_F(PrefsTest, AppearancePutStoresCleanedValuesSavedTrue) {
  // Values that differ from the defaults, so the reply below shows where a rejected word falls
  // back to: "purple" gives dark and "bold" gives regular, not the light and medium saved here.
  // The false sent for "saved" is ignored.
  write_file("appearance.json", R"({"theme":"light","weight":"medium"})");
  HttpReply r =
      send("PUT", "/engine/v1/appearance", hub, R"({"theme":"purple","font":"mona","weight":"bold","saved":false})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"theme":"dark","font":"mona","weight":"regular","saved":true})");
  EXPECT_EQ(read_file("appearance.json"),
            "{\n  \"theme\": \"dark\",\n  \"font\": \"mona\",\n  \"weight\": \"regular\",\n  \"saved\": true\n}");
  EXPECT_EQ(published(), std::vector<std::string>{
                             R"(appearance.changed {"font":"mona","saved":true,"theme":"dark","weight":"regular"})"});

  r = send("PUT", "/engine/v1/appearance", hub, R"({"font":"figtree"})");
  EXPECT_EQ(r.body, R"({"theme":"dark","font":"figtree","weight":"regular","saved":true})");
  EXPECT_EQ(engine.get("/engine/v1/appearance", quodex).body, r.body);
  EXPECT_FALSE(fs::exists(file("appearance.json.tmp")));
}

TEST_F(PrefsTest, AppearancePutRefusals) {
  EXPECT_EQ(send("PUT", "/engine/v1/appearance", quodex, R"({"theme":"light"})").body, kHubOnly);
  // A wrong type is refused while the body is read, so this app gets 422 and not the hub refusal,
  // although it may not write either.
  EXPECT_EQ(send("PUT", "/engine/v1/appearance", quodex, R"({"theme":1})").status, 422);
  EXPECT_EQ(send("PUT", "/engine/v1/appearance", hub, R"({"theme":"light"})", false).status, 415);
  EXPECT_FALSE(fs::exists(file("appearance.json")));
  EXPECT_TRUE(published().empty());
}

// ---- web access -----------------------------------------------------------------

TEST_F(PrefsTest, WebSettingsFileReadsLeniently) {
  EXPECT_EQ(engine.get("/engine/v1/web/settings", quodex).body, R"({"access":"ask"})");
  struct Case {
    const char* file;
    const char* access;
  };
  // Whatever cannot be used ends as "ask", neither allowing nor forbidding. The repeated "off"
  // shows that the file was discarded, as it would otherwise answer off. The indented row has the
  // form that a PUT writes, and the row after the repeated key is a file cut off in the middle.
  const Case cases[] = {
      {"{}", "ask"},
      {R"({"other":1})", "ask"},
      {R"({"access":"ON"})", "ask"},
      {R"({"access":"yes"})", "ask"},
      {R"({"access":"off"})", "off"},
      {"{\n  \"access\": \"on\"\n}", "on"},
      {R"({"access":null})", "ask"},
      {R"({"access":"off","access":"off"})", "ask"},
      {"{\n  \"access\": \"of", "ask"},
      {"", "ask"},
  };
  for (const auto& c : cases) {
    write_file("web.json", c.file);
    EXPECT_EQ(engine.get("/engine/v1/web/settings", quodex).body, std::string(R"({"access":")") + c.access + "\"}")
        << c.file;
    EXPECT_EQ(read_file("web.json"), c.file);
  }
}

TEST_F(PrefsTest, WebSettingsPut) {
  // An empty object is saved as the default and announced, although the answer to a read stays the
  // same.
  HttpReply r = send("PUT", "/engine/v1/web/settings", hub, "{}");
  EXPECT_EQ(r.body, R"({"access":"ask"})");
  EXPECT_EQ(read_file("web.json"), "{\n  \"access\": \"ask\"\n}");
  EXPECT_EQ(published(), std::vector<std::string>{R"(web.changed {"access":"ask"})"});

  r = send("PUT", "/engine/v1/web/settings", hub, R"({"access":"off"})");
  EXPECT_EQ(r.body, R"({"access":"off"})");
  EXPECT_EQ(read_file("web.json"), "{\n  \"access\": \"off\"\n}");
  EXPECT_EQ(engine.get("/engine/v1/web/settings", quodex).body, R"({"access":"off"})");
  EXPECT_EQ(published(), std::vector<std::string>{R"(web.changed {"access":"off"})"});
  EXPECT_EQ(entries(), std::vector<std::string>{"web.json"}) << "no temp file stays";

  // Unlike appearance, this route refuses an unknown word instead of replacing it, so "On" with a
  // capital is an error.
  r = send("PUT", "/engine/v1/web/settings", hub, R"({"access":"On"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"invalid_request","message":"access is off, ask or on."}})");
  EXPECT_EQ(send("PUT", "/engine/v1/web/settings", quodex, R"({"access":"on"})").body, kHubOnly);
  // The unknown word would give the hub a 400, but the caller is checked before the value. The
  // null on the next line fails earlier still, while the body is read. The order is therefore the
  // body's shape, the caller, then the value.
  EXPECT_EQ(send("PUT", "/engine/v1/web/settings", quodex, R"({"access":"later"})").body, kHubOnly);
  EXPECT_EQ(send("PUT", "/engine/v1/web/settings", quodex, R"({"access":null})").status, 422);
  // Still the "off" saved before the four refusals.
  EXPECT_EQ(read_file("web.json"), "{\n  \"access\": \"off\"\n}");
  EXPECT_TRUE(published().empty());
}

// Writers of one file take turns and replace it whole, so overlapping PUTs
// always leave one complete record.
TEST_F(PrefsTest, OverlappingPutsLeaveACompleteFile) {
  const char* values[] = {"off", "ask", "on"};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // away.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Neighbouring threads start on different words: in round 0, thread 0 sends off, thread 1
        // ask and thread 2 on. Writes that overlap therefore usually differ, and a mixture would
        // show.
        std::string v = values[(t + i) % 3];
        send("PUT", "/engine/v1/web/settings", hub, R"({"access":")" + v + "\"}");
        send("PUT", "/engine/v1/appearance", hub, R"({"theme":")" + std::string(t % 2 ? "light" : "system") + "\"}");
      }
    });
  }
  // The files may be read only once all writers have ended; destroying a thread that was not
  // joined would also end the program.
  for (auto& w : writers) w.join();
  std::string web = read_file("web.json");
  // Any writer may be the last, so each of the three complete texts is accepted. The words differ
  // in length, so a shorter text written over a longer one without replacing it would leave extra
  // characters and fail.
  EXPECT_TRUE(web == "{\n  \"access\": \"off\"\n}" || web == "{\n  \"access\": \"ask\"\n}" ||
              web == "{\n  \"access\": \"on\"\n}")
      << web;
  // A damaged file would answer with "saved" false, so this one check is enough to show that the
  // record can be read, whichever theme came last.
  EXPECT_NE(engine.get("/engine/v1/appearance", quodex).body.find(R"("saved":true)"), std::string::npos);
  // The extra parentheses keep the macro from splitting the list at its comma. The exact list also
  // shows that no temp file is left behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"appearance.json", "web.json"}));
}

}  // namespace
}  // namespace tessivar::testing
