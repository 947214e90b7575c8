// Which launched bots a happening starts: watched-folder scans over temp
// folders filled between the scans (two looks at the same size, one file
// per bot and scan, bots with an open flight left out, the seen-name cap),
// and the Telegram and bot-event choices.
#include "darovo/matching.hpp"

#include "darovo/folders.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"
#include "json/record.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Its own namespace: the test files of a unity batch share one translation unit.
namespace tessivar::darovo::matching_cases {
namespace {

using namespace testing;
using records::FlightPlan;
using records::FlightStatus;
using std::filesystem::path;

// One folder trigger as a test states it. With the defaulted glob, a bare {in.path()} in a brace
// list is enough; folder_trigger then writes no pattern member.
struct Watch {
  Watch(path watched, std::optional<std::string> glob = std::nullopt)
      : folder(std::move(watched)), pattern(std::move(glob)) {}
  path folder;
  std::optional<std::string> pattern;
};

// Joins the JSON by hand without escaping, so neither the path nor the glob may hold a quote or a
// backslash. A folder /tmp/x with the glob *.PDF gives
// {"type":"folder","path":"/tmp/x","pattern":"*.PDF"}.
std::string folder_trigger(const Watch& w) {
  std::string trigger = R"({"type":"folder","path":")" + w.folder.string() + "\"";
  if (w.pattern) trigger += R"(,"pattern":")" + *w.pattern + "\"";
  return trigger + "}";
}

// A store in a temp folder of its own. dir has to stand before store: the store's initializer uses
// it, and members are destroyed in reverse order, so the folder outlives this handle on the store.
struct Store {
  TempDir dir;
  std::shared_ptr<DarovoStore> store = darovo::open(dir / "darovo", std::make_shared<FakeCredentialStore>());

  // Saves a bot with these triggers (JSON objects joined by commas) and,
  // unless told, launches it.
  void bot(const std::string& id, const std::string& triggers, bool launch = true) {
    auto plan = json::read<FlightPlan>(R"({"id":")" + id + R"(","name":"Bot","triggers":[)" + triggers +
                                       R"(],"steps":[{"id":"s1","type":"notify","text":"hi"}]})");
    // An ASSERT in this void helper ends the helper, not the test that called it. It keeps *plan
    // from being read after a failed parse; the test is marked failed and goes on.
    ASSERT_TRUE(plan) << plan.error().message;
    auto saved = save_plan(*store, *plan);
    ASSERT_TRUE(saved) << saved.error();
    // Launching takes just the id, so the plan has to be saved before. Launching also records the
    // names already in the watched folders as seen, which is why tests put the files that should
    // fly into the folder afterwards.
    if (launch) ASSERT_TRUE(launch_bot(*store, id));
  }
  void watching(const std::string& id, const std::vector<Watch>& watches) {
    std::string triggers;
    // Puts a comma before every trigger but the first, so two watches become {...},{...}, ready to
    // stand between the brackets that bot() writes.
    for (const Watch& w : watches) triggers += (triggers.empty() ? "" : ",") + folder_trigger(w);
    bot(id, triggers);
  }
  // "bot:name" for each flight of one scan.
  std::vector<std::string> scan() {
    std::vector<std::string> out;
    // A scan changes the store: it notes sizes and marks what it hands out as seen. Every call of
    // scan() therefore counts as one look, and adding or dropping a call in a test shifts the
    // results after it.
    for (const FolderFlight& f : scan_watched_folders(*store)) out.push_back(f.bot_id + ":" + f.name);
    return out;
  }
  void open_flight(const std::string& flight_id, const std::string& bot_id, FlightStatus status) {
    // Sets just the registry entry, with no flight record on disk. The scan holds a bot back by
    // the bot id in this entry.
    store->with_registry([&](Registry& r) { r.open_flights[flight_id] = {bot_id, status}; });
  }
  void end_flight(const std::string& flight_id) {
    store->with_registry([&](Registry& r) { r.open_flights.erase(flight_id); });
  }
  records::BotState state(const std::string& id) {
    // at() throws on an unknown id, where operator[] would quietly add an empty bot. The state
    // comes back as a copy, so later scans don't change it.
    return store->with_registry([&](Registry& r) { return r.bots.at(id).state; });
  }
};

using Flights = std::vector<std::string>;

// ---- folder scans ------------------------------------------------------------------------

TEST(DarovoFolderScan, ReadyOnTheSecondLookAtTheSameSize) {
  Store s;
  TempDir in;
  s.watching("w", {{in.path()}});
  put(in / "a.pdf", "abc");
  EXPECT_EQ(s.scan(), Flights{});
  // Called directly here, since scan() drops the folder and the size. The 3 is the length of
  // "abc".
  std::vector<FolderFlight> ready = scan_watched_folders(*s.store);
  EXPECT_EQ(ready, (std::vector<FolderFlight>{{"w", in.path().string(), "a.pdf", 3}}));
  EXPECT_EQ(s.scan(), Flights{});  // seen now
  // Reads the state file instead of the registry, so a seen name kept in memory alone would fail
  // here.
  std::optional<records::BotState> on_disk = state::read(state::state_file(s.dir / "darovo", "w"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->folder_seen[in.path().string()], std::set<std::string>{"a.pdf"});
  // The size noted at the first look has to be gone once the file is handed out.
  EXPECT_EQ(s.store->with_registry([](Registry& r) { return r.pending_files.size(); }), 0u);
}

TEST(DarovoFolderScan, AGrowingFileWaitsForTwoEqualSizes) {
  Store s;
  TempDir in;
  s.watching("w", {{in.path()}});
  put(in / "big.csv", "1");
  EXPECT_EQ(s.scan(), Flights{});
  // The four looks see 1, 2, 3 and 3 bytes. The third still differs from the 2 before it; the
  // fourth is the first to repeat a size.
  put(in / "big.csv", "12");
  EXPECT_EQ(s.scan(), Flights{});
  put(in / "big.csv", "123");
  EXPECT_EQ(s.scan(), Flights{});
  EXPECT_EQ(s.scan(), Flights{"w:big.csv"});
}

TEST(DarovoFolderScan, ABurstIsHandedOutOnePerEndedFlightInNameOrder) {
  Store s;
  TempDir in;
  s.watching("w", {{in.path()}});
  // Created out of order, so that a, b, c in the results can come from the names and not from the
  // order of creation.
  for (const char* name : {"b.pdf", "a.pdf", "c.pdf"}) put(in / name, "x");
  EXPECT_EQ(s.scan(), Flights{});
  EXPECT_EQ(s.scan(), Flights{"w:a.pdf"});
  s.open_flight("f1", "w", FlightStatus::Queued);
  EXPECT_EQ(s.scan(), Flights{});
  s.end_flight("f1");
  // No flight is opened between this scan and the next, so the limit of one file per bot and scan
  // is what parts b.pdf from c.pdf. Neither needs another look, as the first scan noted both
  // sizes.
  EXPECT_EQ(s.scan(), Flights{"w:b.pdf"});
  EXPECT_EQ(s.scan(), Flights{"w:c.pdf"});
  EXPECT_EQ(s.scan(), Flights{});
}

TEST(DarovoFolderScan, TwoTriggersInPlanOrderAndBotsInIdOrder) {
  Store s;
  TempDir first, second, other;
  s.watching("z", {{other.path()}});
  // The plan names second before first, and z was saved before w. b.txt flying ahead of a.txt
  // shows that trigger order outranks file names, and w ahead of z that bots go by id.
  s.watching("w", {{second.path()}, {first.path()}});
  put(first / "a.txt", "x");
  put(second / "b.txt", "x");
  put(other / "c.txt", "x");
  EXPECT_EQ(s.scan(), Flights{});
  EXPECT_EQ(s.scan(), (Flights{"w:b.txt", "z:c.txt"}));
  EXPECT_EQ(s.scan(), Flights{"w:a.txt"});
}

TEST(DarovoFolderScan, OnlyVisibleMatchingPlainFilesStartFlights) {
  Store s;
  TempDir in, pdfs, outside;
  s.watching("any", {{in.path()}});
  // The glob is in capitals and x.pdf is not, so the match must ignore case.
  s.watching("pdf", {{pdfs.path(), "*.PDF"}});
  // Hidden names, a "~$" name and a file one level down: the scan must pass over these and must
  // not descend into sub.
  for (const char* name : {".partial", ".DS_Store", "~$x.docx", "sub/inside.pdf"}) put(in / name, "x");
  put(outside / "target.pdf", "x");
  std::filesystem::create_symlink(outside / "target.pdf", in / "link.pdf");
  put(pdfs / "notes.txt", "x");
  put(pdfs / "x.pdf", "x");
  EXPECT_EQ(s.scan(), Flights{});
  // By now the first scan's files have had both looks, so a wrongly accepted name would show up
  // here or, held back by the one-per-scan limit, in the scan after.
  EXPECT_EQ(s.scan(), Flights{"pdf:x.pdf"});
  EXPECT_EQ(s.scan(), Flights{});
  put(in / "plain", "x");  // no pattern: every plain file
  EXPECT_EQ(s.scan(), Flights{});
  EXPECT_EQ(s.scan(), Flights{"any:plain"});
}

TEST(DarovoFolderScan, PresentFilesAtLaunchNeverFly) {
  Store s;
  TempDir in;
  put(in / "old.pdf", "x");
  s.bot("w", folder_trigger({in.path()}), false);
  put(in / "while-grounded.pdf", "x");
  EXPECT_EQ(s.scan(), Flights{});  // grounded bots are not scanned
  ASSERT_TRUE(launch_bot(*s.store, "w"));
  // Two empty scans are needed as proof: a file that the launch had not recorded would stay silent
  // at its first look and fly at the second.
  EXPECT_EQ(s.scan(), Flights{});
  EXPECT_EQ(s.scan(), Flights{});
}

TEST(DarovoFolderScan, AtMostFiveThousandNamesAreSeen) {
  Store s;
  TempDir in;
  // Counts from 0 to 5000 inclusive, which makes 5001 files, one more than the cap.
  for (int i = 0; i <= 5000; ++i) {
    char name[32];
    // Zero-padded to four digits, so that the order of the names is also the order of the numbers.
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    put(in / name, "x");
  }
  s.watching("w", {{in.path()}});
  const std::string folder = in.path().string();
  std::set<std::string> seen = s.state("w").folder_seen[folder];
  ASSERT_EQ(seen.size(), 5000u);
  EXPECT_EQ(s.scan(), Flights{});
  Flights flown = s.scan();
  ASSERT_EQ(flown.size(), 1u);
  // Cuts off the "w:" that scan() puts before the name.
  std::string name = flown[0].substr(2);
  EXPECT_FALSE(seen.contains(name));  // the one the launch did not record
  std::set<std::string> after = s.state("w").folder_seen[folder];
  EXPECT_EQ(after.size(), 5000u);
  // If the launch left out f5000.txt, the smallest name is f0000.txt and drops out. If it left out
  // f0000.txt, that is itself the smallest and drops out at once. The test holds either way.
  EXPECT_FALSE(after.contains(std::min(*seen.begin(), name)));  // the smallest name made room
}

TEST(DarovoFolderScan, AnOpenFlightHoldsTheBotsFilesBack) {
  Store s;
  TempDir in;
  s.watching("w", {{in.path()}});
  put(in / "a.pdf", "x");
  EXPECT_EQ(s.scan(), Flights{});  // its size is recorded
  s.open_flight("f1", "w", FlightStatus::NeedsYou);
  EXPECT_EQ(s.scan(), Flights{});
  // Arrives while the bot is held back, so the next scan takes no size for it. After the flight
  // ends, b.pdf still needs two looks, while a.pdf flies at once.
  put(in / "b.pdf", "x");
  EXPECT_EQ(s.scan(), Flights{});
  s.end_flight("f1");
  EXPECT_EQ(s.scan(), Flights{"w:a.pdf"});  // recorded before, unchanged since
  EXPECT_EQ(s.scan(), Flights{});           // b.pdf's first look
  EXPECT_EQ(s.scan(), Flights{"w:b.pdf"});
}

TEST(DarovoFolderScan, ABotDeletedBeforeTheConfirmationIsPassedOver) {
  Store s;
  TempDir in;
  s.watching("w", {{in.path()}});
  put(in / "a.pdf", "x");
  EXPECT_EQ(s.scan(), Flights{});
  // Takes a scan apart into its two steps, collecting candidates under the registry and then
  // confirming each one, so that the bot can be deleted in between.
  std::vector<folders::ScanCandidate> collected =
      s.store->with_registry([](Registry& r) { return folders::scan_candidates(r); });
  ASSERT_EQ(collected.size(), 1u);
  ASSERT_TRUE(delete_bot(*s.store, "w"));
  EXPECT_EQ(scan_candidate(*s.store, collected[0]), std::nullopt);
  EXPECT_EQ(s.store->with_registry([](Registry& r) { return r.pending_files.size(); }), 0u);
  EXPECT_FALSE(std::filesystem::exists(s.dir / "darovo/bots/w"));  // no state written for it
}

// ---- Telegram ------------------------------------------------------------------------------

TEST(DarovoTelegramMatch, Table) {
  struct Case {
    std::string trigger;  // chat and command members
    std::string chat;
    std::string text;
    std::string bot_user;
    bool matches;
  };
  const std::string price = R"("chat":"*","command":"/price")";
  // A chat compares with case, the command and the name after "@" without. The command has to be
  // the whole first word, and with an "@" that name must equal a known bot name: an empty one
  // matches no suffix, yet a plain /price still works.
  const std::vector<Case> cases = {
      {R"("chat":"*")", "family", "anything at all", "GoldBot", true},
      {R"("chat":"*")", "ops", "", "GoldBot", true},
      {R"("chat":"family")", "family", "hi", "GoldBot", true},
      {R"("chat":"family")", "Family", "hi", "GoldBot", false},
      {price, "family", "/price", "GoldBot", true},
      {price, "family", "/PRICE gold", "GoldBot", true},
      {price, "family", "/price@goldbot now", "GoldBot", true},
      {price, "family", "  /price", "GoldBot", true},
      {price, "family", "\u3000/price\u00a0gold", "GoldBot", true},  // Unicode white space on both sides
      {price, "family", "/prices", "GoldBot", false},
      {price, "family", "price", "GoldBot", false},
      {price, "family", "hello /price", "GoldBot", false},
      {price, "family", "/price@OtherBot", "GoldBot", false},
      {price, "family", "/price@", "GoldBot", false},
      {price, "family", "/price@goldbot", "", false},
      {price, "family", "/price", "", true},
      {price, "family", "", "GoldBot", false},
  };
  Store s;
  for (const Case& c : cases) {
    // Every case saves over the same id, so the bot carries just the current trigger and the
    // result can hold one plan at most.
    s.bot("t", "{\"type\":\"telegram\"," + c.trigger + "}");
    std::vector<FlightPlan> targets = telegram_trigger_targets(*s.store, c.chat, c.text, c.bot_user);
    EXPECT_EQ(targets.size(), c.matches ? 1u : 0u) << c.trigger << " / " << c.chat << " / " << c.text;
  }
}

TEST(DarovoTelegramMatch, LaunchedBotsOnceInIdOrder) {
  Store s;
  s.bot("grounded", R"({"type":"telegram","chat":"*"})", false);
  s.bot("quiet", R"({"type":"schedule","every":"1h"})");
  EXPECT_FALSE(telegram_in_use(*s.store));
  // Both triggers of b fit the message in chat ops, yet b may be listed just once. It is saved
  // before a, so the expected order must come from the ids.
  s.bot("b", R"({"type":"telegram","chat":"*"},{"type":"telegram","chat":"ops"})");
  s.bot("a", R"({"type":"telegram","chat":"ops","command":"/go"})");
  EXPECT_TRUE(telegram_in_use(*s.store));
  std::vector<std::string> ids;
  for (const FlightPlan& p : telegram_trigger_targets(*s.store, "ops", "/go now", "")) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(ground_bot(*s.store, "a"));
  ASSERT_TRUE(ground_bot(*s.store, "b"));
  // quiet is still launched here, but its trigger is a schedule, which doesn't count as using
  // Telegram.
  EXPECT_FALSE(telegram_in_use(*s.store));
}

// ---- bot events ------------------------------------------------------------------------------

TEST(DarovoBotEventMatch, Table) {
  Store s;
  s.bot("emitter", R"({"type":"bot_event","event":"gold.drop"})");
  s.bot("any", R"({"type":"bot_event","event":"gold.drop"})");
  s.bot("from-emitter", R"({"type":"bot_event","event":"gold.drop","from":"emitter"})");
  s.bot("from-other", R"({"type":"bot_event","event":"gold.drop","from":"other"})");
  s.bot("twice", R"({"type":"bot_event","event":"gold.drop"},{"type":"bot_event","event":"gold.drop"})");
  s.bot("grounded", R"({"type":"bot_event","event":"gold.drop"})", false);
  s.bot("case", R"({"type":"bot_event","event":"gold.rise"})");
  struct Case {
    std::string event;
    std::string source;
    std::vector<std::string> ids;
  };
  // For the source emitter, three bots drop out: emitter itself, from-other because it names
  // another source, and grounded because it is not launched. The source "other" needs no bot of
  // that name, and emitter may then start. Event names compare with case.
  const std::vector<Case> cases = {
      {"gold.drop", "emitter", {"any", "from-emitter", "twice"}},
      {"gold.drop", "other", {"any", "emitter", "from-other", "twice"}},
      {"Gold.Drop", "other", {}},
      {"gold.rise", "case", {}},  // never its own
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const FlightPlan& p : bot_event_targets(*s.store, c.event, c.source)) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids) << c.event << " from " << c.source;
  }
}

}  // namespace
}  // namespace tessivar::darovo::matching_cases
