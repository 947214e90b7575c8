// The automation store's start-up load on fixture folders (bots, states,
// flight files repaired and indexed, one prune, nothing created), its
// lookups, the flight record's reading and writing rules on files, and the
// flight log: ids, listing, today's count, pruning, masking and clipping.
#include "darovo/flights.hpp"
#include "darovo/plan.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"

#include "base/clock.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessivar::darovo {
namespace {

using namespace testing;
using records::BotState;
using records::Flight;
using records::FlightStatus;
using records::FlightSummary;
using std::filesystem::path;

// A home with the automation folder where start-up looks for it.
struct LoadHome {
  TempHome home;
  // Asked for after home is set up, because members are initialized in the order they are
  // declared; the other way round, the path would not be the one inside the temp home.
  path root = paths::darovo_dir();
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();

  // The load runs in here, so a test has to put its files in place before this call.
  std::shared_ptr<DarovoStore> open_store() { return darovo::open(root, credentials); }
  // Folder and id are given apart, so that a test can make them disagree.
  void plan(const std::string& folder, const std::string& id) {
    put(root / "bots" / folder / "plan.json", R"({"id":")" + id + R"(","name":"Bot )" + id + R"("})");
  }
};

// Returns a copy. Tests can use operator[] on it, which may add entries, without changing the
// store.
Registry registry_of(DarovoStore& store) {
  return store.with_registry([](Registry& r) { return r; });
}

// extra is pasted in just before the closing brace, so it has to start with a comma.
std::string flight_text(const std::string& id, const std::string& bot, const std::string& status,
                        const std::string& extra = "", std::uint64_t queued_at = 0) {
  // 0 stands for now. A record left at time 0 would be older than the kept age, and the load's own
  // pruning would delete it before the test could look.
  if (queued_at == 0) queued_at = clock::unix_ms();
  return R"({"id":")" + id + R"(","botId":")" + bot + R"(","botName":"B","version":1,"mode":"live",)" +
         R"("trigger":{"type":"manual"},"status":")" + status + R"(","queuedAt":)" + std::to_string(queued_at) + extra +
         "}";
}

// ---- start-up load: bots and states ----------------------------------------------

TEST(DarovoLoad, BotsAreFoldersWhosePlanCarriesTheirName) {
  LoadHome h;
  h.plan("good", "good");
  h.plan("folder-name", "other-id");  // neither name becomes a bot
  h.plan("x", "X");                   // byte for byte, not without case
  std::filesystem::create_directories(h.root / "bots/no-plan");
  put(h.root / "bots/plain-file", "not a folder");
  // This plan has no name and therefore doesn't read, although its id agrees with the folder.
  put(h.root / "bots/broken/plan.json", R"({"id":"broken"})");

  auto store = h.open_store();
  Registry r = registry_of(*store);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : r.bots) ids.push_back(id);
  EXPECT_EQ(ids, std::vector<std::string>{"good"});
  EXPECT_EQ(r.bots["good"].plan.name, "Bot good");
  // There is no state.json for this bot, which gives the default state and is not an error.
  EXPECT_EQ(r.bots["good"].state, BotState{});
  EXPECT_FALSE(bot_exists(*store, "other-id"));
  EXPECT_FALSE(bot_exists(*store, "folder-name"));
  EXPECT_EQ(plan_of(*store, "good")->name, "Bot good");
  EXPECT_EQ(plan_of(*store, "other-id"), std::nullopt);
}

// What saves cut off by a kill leave: temp files beside the files they
// would have replaced, and the folder of a first save holding only them.
TEST(DarovoLoad, TempFilesAndBotFoldersWithoutAPlanAreDeleted) {
  LoadHome h;
  const path bots = h.root / "bots";
  h.plan("kept", "kept");
  put(bots / "kept/state.json", R"({"launched":true})");
  put(bots / "kept/versions/1.json", "{}");
  // Temp files at three depths: beside the plan and the state, among the versions, and directly
  // under bots.
  for (const char* cut : {"kept/plan.json.tmp", "kept/state.json.tmp", "kept/versions/2.json.tmp", "stray.tmp"})
    put(bots / cut, "{");
  // Once its temp files are gone, this folder has no plan and nothing else in it, so it goes as
  // well, just like the empty one below.
  put(bots / "only-temp/plan.json.tmp", "{");
  put(bots / "only-temp/versions/1.json.tmp", "{");
  std::filesystem::create_directories(bots / "empty");
  put(bots / "plain-file", "not a folder");
  // A link is removed as a link: what it leads to stays.
  TempDir outside;
  put(outside / "keep.tmp", "theirs");
  std::filesystem::create_directory_symlink(outside.path(), bots / "kept/versions/linked.tmp");
  // The name doesn't end in .tmp, so this link stays, and the keep.tmp seen through it must stay
  // too: the clean-up may not walk through links.
  std::filesystem::create_directory_symlink(outside.path(), bots / "linked");

  auto store = h.open_store();
  EXPECT_TRUE(bot_exists(*store, "kept"));
  // The state beside the deleted temp file is still read, so the clean-up doesn't cost the bot its
  // launch.
  EXPECT_TRUE(registry_of(*store).bots["kept"].state.launched);
  std::set<std::string> left;
  // This iterator doesn't follow links to folders by default, so "linked" shows up as one entry
  // without what lies behind it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(bots))
    left.insert(e.path().lexically_relative(bots).string());
  EXPECT_EQ(left, (std::set<std::string>{"kept", "kept/plan.json", "kept/state.json", "kept/versions",
                                         "kept/versions/1.json", "plain-file", "linked"}));
  EXPECT_EQ(slurp(outside / "keep.tmp"), "theirs");
}

TEST(DarovoLoad, UnreadableStatesGiveTheDefaultAndAreKeptAside) {
  // Four ways to be unreadable: null where true or false is needed, a key given twice, a negative
  // number for an unsigned one, and a byte that is not UTF-8. One bad member is enough to give up
  // the whole state, even with "launched":true beside it.
  const char* broken[] = {
      R"({"launched":null,"createdAt":5})",
      R"({"launched":true,"consecutiveFailures":1,"consecutiveFailures":2,"createdAt":5})",
      R"({"launched":true,"createdAt":-1})",
      "{\"launched\":true,\"note\":\"\xff\"}",
  };
  for (const char* text : broken) {
    // A fresh home for each text, so that neither a .bad file nor a log line from the round before
    // can satisfy the checks.
    LoadHome h;
    h.plan("bot", "bot");
    path file = h.root / "bots/bot/state.json";
    put(file, text);
    auto store = h.open_store();
    Registry r = registry_of(*store);
    EXPECT_EQ(r.bots["bot"].state, BotState{}) << text;
    // The file is moved and not copied: the old name is free again, and the same bytes stand under
    // state.json.bad.
    EXPECT_FALSE(std::filesystem::exists(file)) << text;
    EXPECT_EQ(slurp(h.root / "bots/bot/state.json.bad"), text);
    EXPECT_NE(slurp(paths::logs_dir() / "engine.log").find("state.json.bad"), std::string::npos);
  }
}

TEST(DarovoLoad, NullTimesAndUnknownKeysAreGoneAtTheNextWrite) {
  LoadHome h;
  h.plan("bot", "bot");
  path file = h.root / "bots/bot/state.json";
  // A null for an optional time reads as not set, unlike the null for launched in the test above,
  // so this file counts as readable and no .bad file appears.
  put(file, R"({"launched":true,"launchedAt":null,"lastScheduledAt":7,"extra":{"a":1},"createdAt":3})");
  auto store = h.open_store();
  BotState state = registry_of(*store).bots["bot"].state;
  EXPECT_TRUE(state.launched);
  EXPECT_EQ(state.launched_at, std::nullopt);
  EXPECT_EQ(state.last_scheduled_at, 7u);
  EXPECT_FALSE(std::filesystem::exists(h.root / "bots/bot/state.json.bad"));
  ASSERT_TRUE(save_state(h.root, "bot", state));
  // Members come in a fixed order. launchedAt is left out because it has no value, extra is gone,
  // and consecutiveFailures, which the file didn't have, is written with its default 0.
  EXPECT_EQ(
      slurp(file),
      "{\n  \"launched\": true,\n  \"lastScheduledAt\": 7,\n  \"consecutiveFailures\": 0,\n  \"createdAt\": 3\n}");
}

TEST(DarovoLoad, BotIdsComeInByteOrder) {
  LoadHome h;
  // By bytes "-" (0x2D) comes before "0" (0x30), "_" (0x5F) and "b" (0x62), and "a" comes first as
  // the prefix of the others. The ids are created in another order, so the result can't just echo
  // it.
  for (const char* id : {"ab", "a_", "a0", "a-b", "a"}) {
    h.plan(id, id);
    put(h.root / "bots" / id / "state.json", R"({"launched":true})");
  }
  auto store = h.open_store();
  std::set<std::string> launched = launched_bot_ids(*store);
  EXPECT_EQ(std::vector<std::string>(launched.begin(), launched.end()),
            (std::vector<std::string>{"a", "a-b", "a0", "a_", "ab"}));
  // The registry has to hand out the bots in the same order as the set of launched ids above.
  std::vector<std::string> listed;
  for (const auto& [id, entry] : registry_of(*store).bots) listed.push_back(id);
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "a-b", "a0", "a_", "ab"}));
  EXPECT_EQ(count_launched(*store), 5u);
}

TEST(DarovoLoad, NoAutomationFolderCreatesNothing) {
  LoadHome h;
  auto store = h.open_store();
  Registry r = registry_of(*store);
  EXPECT_TRUE(r.bots.empty());
  EXPECT_TRUE(r.flights.empty());
  EXPECT_TRUE(r.open_flights.empty());
  EXPECT_TRUE(store->vault.list().empty());
  EXPECT_EQ(json::write_compact(summary(*store)),
            R"({"bots":0,"flying":0,"groundedByZeph":0,"launched":0,"needsYou":0})");
  // Checked last, after the vault and the summary have been read as well, so those lookups may not
  // create the folder either.
  EXPECT_FALSE(std::filesystem::exists(h.root));
}

// ---- start-up load: flight files -------------------------------------------------

TEST(DarovoLoad, OpenFlightsAreClosedAndEveryReadableRecordIndexed) {
  LoadHome h;
  path folder = h.root / "flights/bot";
  // Together with after, this brackets the load: a closing time that the load fills in has to lie
  // between the two.
  std::uint64_t before = clock::unix_ms();
  const struct {
    const char* id;
    const char* status;
    std::string extra;
  } files[] = {
      {"f1-q", "queued", ""},
      {"f2-f", "flying", R"(,"startedAt":5,"error":{"code":"x","message":"y"})"},
      {"f3-n", "needs_you", R"(,"endedAt":9,"question":{"text":"Go?"})"},
      {"f4-l", "landed", R"(,"endedAt":9,"summary":"done")"},
      {"f5-x", "failed", R"(,"error":{"code":"timeout","message":"Took too long."})"},
      {"f6-g", "grounded", ""},
  };
  for (const auto& f : files) put(folder / (std::string(f.id) + ".json"), flight_text(f.id, "bot", f.status, f.extra));
  // Taken before the load, to show later that an ended flight's file isn't written again.
  std::string landed_bytes = slurp(folder / "f4-l.json");

  auto store = h.open_store();
  std::uint64_t after = clock::unix_ms();
  Registry r = registry_of(*store);
  EXPECT_TRUE(r.open_flights.empty());
  ASSERT_EQ(r.flights.size(), 6u);
  for (const char* id : {"f1-q", "f2-f", "f3-n"}) {
    auto closed = flights::read_flight_file(folder / (std::string(id) + ".json"));
    ASSERT_TRUE(closed) << id;
    EXPECT_EQ(closed->status, FlightStatus::Failed) << id;
    EXPECT_EQ(closed->error, (records::FlightError{"engine_stopped", "The Engine stopped during this flight."}));
    EXPECT_TRUE(closed->question.is_null()) << id;
    // The index has to agree with the repaired file, not with what the file said before the load.
    EXPECT_EQ(flights::summarize(*closed), r.flights[id]);
    // An end time already in the record wins over the load time; the other two had none and get
    // it.
    if (std::string(id) == "f3-n") {
      EXPECT_EQ(closed->ended_at, 9u);
    } else {
      ASSERT_TRUE(closed->ended_at) << id;
      EXPECT_GE(*closed->ended_at, before);
      EXPECT_LE(*closed->ended_at, after);
    }
  }
  // A record without a question is written without the key, not with a null.
  EXPECT_EQ(slurp(folder / "f2-f.json").find("question"), std::string::npos);
  EXPECT_EQ(slurp(folder / "f4-l.json"), landed_bytes);
  EXPECT_EQ(r.flights["f5-x"].status, FlightStatus::Failed);
  // A flight that had already failed keeps its own reason and isn't relabelled as stopped by the
  // Engine.
  EXPECT_EQ(r.flights["f5-x"].error->code, "timeout");
  EXPECT_EQ(r.flights["f6-g"].status, FlightStatus::Grounded);
}

TEST(DarovoLoad, OnlyWellNamedFilesOfWellFormedRecordsAreIndexed) {
  LoadHome h;
  path flights_root = h.root / "flights";
  const struct {
    std::string file;
    std::string text;
  } passed_over[] = {
      {"bot/f1-tmp.json.tmp", flight_text("f1-tmp", "bot", "queued")},
      {"bot/f2-caps.JSON", flight_text("f2-caps", "bot", "queued")},
      {"bot/.json", flight_text("f3-bare", "bot", "queued")},
      {"bot/f4-broken.json", R"({"id":"f4-broken"})"},
      {"bot/f5-escape.json", flight_text("f5-escape", "../x", "landed")},
      {"bot/f6-botcase.json", flight_text("f6-botcase", "Bot", "landed")},
      {"bot/not-an-id.json", flight_text("../../bots/a", "bot", "landed")},
      {"bot/f7-empty.json", flight_text("f", "", "landed")},
  };
  for (const auto& f : passed_over) put(flights_root / f.file, f.text);
  put(flights_root / "stray-file", "not a folder");
  // Two files with one id: one entry, under the record's id, not the name.
  put(flights_root / "bot/first.json", flight_text("f9-same", "bot", "landed"));
  // Same id in another bot's folder. The index is keyed by id, so the two files can leave just one
  // entry.
  put(flights_root / "other/second.json", flight_text("f9-same", "bot", "landed"));
  put(flights_root / "other/f8-kept.json", flight_text("f8-kept", "other", "landed"));

  auto store = h.open_store();
  Registry r = registry_of(*store);
  std::vector<std::string> ids;
  for (const auto& [id, s] : r.flights) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f8-kept", "f9-same"}));
  // Passed over is left alone: nothing repaired, nothing deleted.
  for (const auto& f : passed_over) EXPECT_EQ(slurp(flights_root / f.file), f.text) << f.file;
  // A load that finds flights but no bots may not create the bots folder.
  EXPECT_FALSE(std::filesystem::exists(h.root / "bots"));
}

TEST(DarovoLoad, PrunesWithTheLoadTime) {
  LoadHome h;
  std::uint64_t now = clock::unix_ms();
  // A minute past the kept age. The load reads the clock later than this test does, which can just
  // make the record older still.
  std::uint64_t old = now - flights::kKeptMs - 60'000;
  path folder = h.root / "flights/bot";
  put(folder / "f1-old.json", flight_text("f1-old", "bot", "landed", "", old));
  // This takes two steps in a fixed order: pruning leaves open flights alone, so the load has to
  // close this one first. Its age counts from queuedAt, not from the moment it was closed.
  put(folder / "f2-old-open.json", flight_text("f2-old-open", "bot", "flying", "", old));
  put(folder / "f3-new.json", flight_text("f3-new", "bot", "landed", "", now));
  auto store = h.open_store();
  Registry r = registry_of(*store);
  EXPECT_EQ(r.flights.size(), 1u);
  EXPECT_EQ(r.flights.count("f3-new"), 1u);
  // Closed at the load, then past the kept age like any ended flight.
  EXPECT_FALSE(std::filesystem::exists(folder / "f1-old.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "f2-old-open.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "f3-new.json"));
}

// ---- lookups ---------------------------------------------------------------------------

TEST(DarovoLookups, SummaryCountsAndInFlight) {
  BotEntry launched, grounded_by_engine, grounded, launched_with_note;
  launched.state.launched = true;
  grounded_by_engine.state.grounded_by_zeph = records::GroundedByZeph{"three failures", 1};
  // A launched bot with an old grounding note counts as launched and not as grounded by the
  // Engine, as the fourth case shows.
  launched_with_note.state.launched = true;
  launched_with_note.state.grounded_by_zeph = records::GroundedByZeph{"old", 1};
  const struct {
    std::vector<BotEntry> bots;
    std::vector<FlightStatus> open;
    const char* counts;
  } cases[] = {
      {{}, {}, R"({"bots":0,"flying":0,"groundedByZeph":0,"launched":0,"needsYou":0})"},
      {{grounded}, {}, R"({"bots":1,"flying":0,"groundedByZeph":0,"launched":0,"needsYou":0})"},
      {{grounded_by_engine}, {}, R"({"bots":1,"flying":0,"groundedByZeph":1,"launched":0,"needsYou":0})"},
      {{launched_with_note}, {}, R"({"bots":1,"flying":0,"groundedByZeph":0,"launched":1,"needsYou":0})"},
      {{launched, grounded, grounded_by_engine},
       {FlightStatus::Queued, FlightStatus::Flying, FlightStatus::NeedsYou, FlightStatus::NeedsYou},
       R"({"bots":3,"flying":2,"groundedByZeph":1,"launched":1,"needsYou":2})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    DarovoStore store(dir / "darovo", std::make_shared<FakeCredentialStore>());
    store.with_registry([&](Registry& r) {
      for (std::size_t i = 0; i < c.bots.size(); ++i) r.bots["b" + std::to_string(i)] = c.bots[i];
      // All of these flights belong to b0. The counts are of flights, so four flights of one bot
      // still give 2 and 2.
      for (std::size_t i = 0; i < c.open.size(); ++i) r.open_flights["f" + std::to_string(i)] = {"b0", c.open[i]};
    });
    EXPECT_EQ(json::write_compact(summary(store)), c.counts);
  }

  TempDir dir;
  DarovoStore store(dir / "darovo", std::make_shared<FakeCredentialStore>());
  auto plan = json::read<records::FlightPlan>(R"({"id":"bot","name":"Bot"})");
  store.with_registry([&](Registry& r) { r.bots["bot"].plan = *plan; });
  EXPECT_FALSE(is_in_flight(store, "bot"));
  // A test flight makes its bot busy just like a live one.
  auto test_flight = flights::create(store, *plan, records::FlightMode::Test, {"test", nullptr, "hub"});
  ASSERT_TRUE(test_flight);
  EXPECT_TRUE(is_in_flight(store, "bot"));
  // The bot id has to match in full; the beginning of an id is not enough.
  EXPECT_FALSE(is_in_flight(store, "bo"));
  Flight landed = *test_flight;
  landed.status = FlightStatus::Landed;
  // Saving a flight with an ended status also takes it out of the open flights, which frees the
  // bot; no separate call is needed.
  ASSERT_TRUE(flights::save(store, landed));
  EXPECT_FALSE(is_in_flight(store, "bot"));
}

// ---- flight records on files -------------------------------------------------------------

TEST(DarovoFlightRecords, ReadingAndWritingRulesOnFiles) {
  // Everything a record must have except queuedAt, with the brace left open. Each case adds a tail
  // that starts with a comma and closes the record itself.
  const std::string head =
      R"({"id":"f1","botId":"b","botName":"B","version":1,"mode":"live","trigger":{"type":"manual"},"status":"landed")";
  const std::string written_head =
      "{\n  \"id\": \"f1\",\n  \"botId\": \"b\",\n  \"botName\": \"B\",\n  \"version\": 1,\n  \"mode\": \"live\",\n"
      "  \"trigger\": {\n    \"type\": \"manual\"\n  },\n  \"status\": \"landed\",\n";
  // steps and tokens are written even when the file had neither, with an empty list and zeros.
  const std::string bare_tail = "  \"steps\": [],\n  \"tokens\": {\n    \"input\": 0,\n    \"output\": 0\n  }\n}";
  // What reads: null for an optional member, unknown keys, which are dropped, and white space
  // after the record. What doesn't: a key given twice, even inside a step; 1.5, 1e3 or "5" as a
  // time; numbers past their range, 2^32 for version and 2^64 for queuedAt; null or half-filled
  // tokens, null steps; a word outside the fixed lists such as "Live"; and other text after the
  // closing brace.
  const struct {
    std::string file;
    std::optional<std::string> written;  // nothing: the record does not read
  } cases[] = {
      {head + R"(,"queuedAt":5})", written_head + "  \"queuedAt\": 5,\n" + bare_tail},
      {head + R"(,"queuedAt":5} )" + "\n\t\r ", written_head + "  \"queuedAt\": 5,\n" + bare_tail},
      {head + R"(,"queuedAt":5,"startedAt":null,"endedAt":null,"error":null,"summary":null,"question":null})",
       written_head + "  \"queuedAt\": 5,\n" + bare_tail},
      {head + R"(,"queuedAt":5,"later":{"any":[1,"x",null]},"trigger2":1})",
       written_head + "  \"queuedAt\": 5,\n" + bare_tail},
      {head + R"(,"queuedAt":18446744073709551615,"tokens":{"output":2,"input":1}})",
       written_head + "  \"queuedAt\": 18446744073709551615,\n  \"steps\": [],\n  \"tokens\": {\n    \"input\": 1,\n"
                      "    \"output\": 2\n  }\n}"},
      {head +
           R"(,"queuedAt":5,"summary":"é \"ok\"","steps":[{"stepId":"s","status":"done","input":null,"tokens":{"input":0,"output":0}}]})",
       written_head +
           "  \"queuedAt\": 5,\n  \"steps\": [\n    {\n      \"stepId\": \"s\",\n      \"status\": \"done\",\n"
           "      \"tokens\": {\n        \"input\": 0,\n        \"output\": 0\n      }\n    }\n  ],\n"
           "  \"tokens\": {\n    \"input\": 0,\n    \"output\": 0\n  },\n  \"summary\": \"é \\\"ok\\\"\"\n}"},
      {head + R"(,"queuedAt":5,"status":"landed"})", std::nullopt},
      {R"({"id":"f1","botId":"b","botName":"B","version":1,"mode":"Live","trigger":{"type":"manual"},"status":"landed","queuedAt":5})",
       std::nullopt},
      {R"({"id":"f1","botId":"b","botName":"B","version":-1,"mode":"live","trigger":{"type":"manual"},"status":"landed","queuedAt":5})",
       std::nullopt},
      {R"({"id":"f1","botId":"b","botName":"B","version":4294967296,"mode":"live","trigger":{"type":"manual"},"status":"landed","queuedAt":5})",
       std::nullopt},
      {head + R"(,"queuedAt":1.5})", std::nullopt},
      {head + R"(,"queuedAt":1e3})", std::nullopt},
      {head + R"(,"queuedAt":"5"})", std::nullopt},
      {head + R"(,"queuedAt":18446744073709551616})", std::nullopt},
      {head + R"(,"queuedAt":null})", std::nullopt},
      {head + "}", std::nullopt},
      {head + R"(,"queuedAt":5,"tokens":{"input":1}})", std::nullopt},
      {head + R"(,"queuedAt":5,"tokens":null})", std::nullopt},
      {head + R"(,"queuedAt":5,"steps":null})", std::nullopt},
      {head + R"(,"queuedAt":5,"steps":[{"stepId":"s","status":"a","status":"b"}]})", std::nullopt},
      {head + R"(,"queuedAt":5,"error":{"code":"x"}})", std::nullopt},
      {head + R"(,"queuedAt":5} x)", std::nullopt},
      {head + R"(,"queuedAt":5}{})", std::nullopt},
      {R"({"id":"f1","botId":"b","botName":"B","version":1,"mode":"live","trigger":{"data":1},"status":"landed","queuedAt":5})",
       std::nullopt},
      {R"({"id":"f1","botId":"b","botName":"B","version":1,"mode":"live","trigger":{"type":"manual"},"status":"done","queuedAt":5})",
       std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    put(dir / "in.json", c.file);
    auto flight = flights::read_flight_file(dir / "in.json");
    ASSERT_EQ(flight.has_value(), c.written.has_value()) << c.file;
    if (!flight) continue;
    // These folders don't exist at first, so writing has to create them. Later rounds replace the
    // same file.
    path out = dir / "out/deeper/f1.json";
    ASSERT_TRUE(flights::write_flight_file(out, *flight));
    EXPECT_EQ(slurp(out), *c.written) << c.file;
    // What was written has to read back as the same record, so that the dropped keys and filled-in
    // defaults settle after one write.
    EXPECT_EQ(flights::read_flight_file(out), flight);
  }
}

TEST(DarovoFlightRecords, PlanDefaultsAndWrittenOrder) {
  const std::string defaults_tail =
      "  \"permissions\": {\n    \"hosts\": [],\n    \"telegram\": [],\n    \"mcpTools\": []\n  },\n"
      "  \"limits\": {\n    \"flightsPerDay\": 96,\n    \"tokensPerFlight\": 20000,\n    \"timeoutSec\": 300\n  },\n"
      "  \"missedFlights\": \"skip\",\n  \"updatedAt\": 0\n}";
  // The head of a plan that gives just id and name: the description and version are written out
  // with their defaults.
  const std::string bare_head =
      "{\n  \"id\": \"a\",\n  \"name\": \"n\",\n  \"description\": \"\",\n  \"version\": 0,\n";
  // The order in the file read doesn't matter; id is written first. Limits are filled in one by
  // one, so a plan with just timeoutSec 30 still gets 96 and 20000. An unknown key of the plan, x,
  // is dropped, but unknown members of a step are kept and written after id and type in the order
  // of their names: b, then z.
  const struct {
    std::string file;
    std::optional<std::string> written;
  } cases[] = {
      {R"({"name":"n","id":"a","x":1})", bare_head + "  \"triggers\": [],\n  \"steps\": [],\n" + defaults_tail},
      {R"({"id":"a","name":"n","limits":{}})", bare_head + "  \"triggers\": [],\n  \"steps\": [],\n" + defaults_tail},
      {R"({"id":"a","name":"n","limits":{"timeoutSec":30}})",
       bare_head + "  \"triggers\": [],\n  \"steps\": [],\n  \"permissions\": {\n    \"hosts\": [],\n"
                   "    \"telegram\": [],\n    \"mcpTools\": []\n  },\n  \"limits\": {\n    \"flightsPerDay\": 96,\n"
                   "    \"tokensPerFlight\": 20000,\n    \"timeoutSec\": 30\n  },\n  \"missedFlights\": \"skip\",\n"
                   "  \"updatedAt\": 0\n}"},
      {R"({"id":"a","name":"n","triggers":[{"every":"15m","type":"schedule"}],"steps":[{"z":1,"b":[],"type":"t","id":"s"}]})",
       bare_head +
           "  \"triggers\": [\n    {\n      \"type\": \"schedule\",\n      \"every\": \"15m\"\n    }\n  ],\n"
           "  \"steps\": [\n    {\n      \"id\": \"s\",\n      \"type\": \"t\",\n      \"b\": [],\n"
           "      \"z\": 1\n    }\n  ],\n" +
           defaults_tail},
      {R"({"id":"a","name":"n","limits":{"timeoutSec":-1}})", std::nullopt},
      {R"({"id":"a","name":"n","missedFlights":"Skip"})", std::nullopt},
      {R"({"id":"a","name":"n","version":null})", std::nullopt},
      {R"({"id":"a","name":"n"} ])", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    put(dir / "plan.json", c.file);
    // The variable hides the namespace of the same name, but a name before :: is looked up among
    // namespaces and types and skips variables, so plan::read and plan::write still compile.
    auto plan = plan::read(dir / "plan.json");
    ASSERT_EQ(plan.has_value(), c.written.has_value()) << c.file;
    if (!plan) continue;
    ASSERT_TRUE(plan::write(dir / "new/bots/a/plan.json", *plan));
    EXPECT_EQ(slurp(dir / "new/bots/a/plan.json"), *c.written) << c.file;
  }
}

// ---- flight log --------------------------------------------------------------------------

TEST(DarovoFlightLog, FlightIdForm) {
  // An f, then up to 39 letters, digits or hyphens, so 40 characters at most. Dots, slashes and
  // spaces are refused; the id becomes a file name, and "f/.." must not turn into a path.
  const struct {
    std::string text;
    bool id;
  } cases[] = {
      {"f", true},
      {"f1700000000000-a1b2c3", true},
      {"fA-Z-09", true},
      {"f" + std::string(39, '1'), true},
      {"", false},
      {"f" + std::string(40, '1'), false},
      {"F1700000000000-a1b2c3", false},
      {"f1_2", false},
      {"f1.2", false},
      {"f\xc3\xa9", false},
      {"f/..", false},
      {"f 1", false},
      {"1f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(flights::is_flight_id(c.text), c.id) << c.text;
  // Even a time of 0 or 5 ms has to give an id that passes the check, since ids are built from the
  // time.
  for (std::uint64_t ms : {0ull, 5ull, 1'700'000'000'000ull})
    EXPECT_TRUE(flights::is_flight_id(flights::new_flight_id(ms)));
}

struct LogStore {
  TempDir dir;
  DarovoStore store{dir / "darovo", std::make_shared<FakeCredentialStore>()};

  Flight flight(const std::string& bot, std::uint64_t queued_at, FlightStatus status = FlightStatus::Landed,
                records::FlightMode mode = records::FlightMode::Live) {
    // Builds the record and nothing else. It reaches the index through index(), and a file through
    // flights::save or write_flight_file.
    Flight f;
    // Several tests make more than one flight with the same time, so the id has to hold more than
    // the time; equal ids would replace each other in the index.
    f.id = flights::new_flight_id(queued_at);
    f.bot_id = bot;
    f.bot_name = bot;
    f.mode = mode;
    f.trigger = {"manual", nullptr, std::nullopt};
    f.status = status;
    f.queued_at = queued_at;
    return f;
  }
  // Into the index only, as a save leaves it.
  void index(const Flight& f) {
    store.with_registry([&](Registry& r) { r.flights[f.id] = flights::summarize(f); });
  }
  std::vector<std::uint64_t> indexed_times() {
    // The times come in the order of the ids. Tests compare them with lists in time order, so an
    // id from an earlier time has to sort first, even when one time has far fewer digits: 2 ahead
    // of 100'000'005'000.
    return store.with_registry([](Registry& r) {
      std::vector<std::uint64_t> times;
      for (const auto& [id, s] : r.flights) times.push_back(s.queued_at);
      return times;
    });
  }
};

TEST(DarovoFlightLog, LoadReadsIndexedFlightsOnly) {
  LogStore s;
  Flight f = s.flight("bot", 10);
  ASSERT_TRUE(flights::save(s.store, f));
  EXPECT_EQ(flights::load(s.store, f.id), f);
  Flight unindexed = s.flight("bot", 11);
  // The file is in its proper place but was written past the index. load goes by the index, so the
  // flight is not found.
  ASSERT_TRUE(flights::write_flight_file(flights::flight_path(s.store.root, "bot", unindexed.id), unindexed));
  EXPECT_EQ(flights::load(s.store, unindexed.id), std::nullopt);
  // A text with a path in it is no indexed id, so no file is looked up for it, although the path
  // leads to a real record.
  EXPECT_EQ(flights::load(s.store, "../bot/" + f.id), std::nullopt);
  // The other way round: still in the index, but the file is gone. That gives nothing instead of
  // an error.
  std::filesystem::remove(flights::flight_path(s.store.root, "bot", f.id));
  EXPECT_EQ(flights::load(s.store, f.id), std::nullopt);
}

TEST(DarovoFlightLog, ListNewestFirstWithLimitAndBot) {
  LogStore s;
  for (std::uint64_t t : {1, 2, 3, 4, 5}) s.index(s.flight("a", t * 10));
  for (std::uint64_t t : {6, 7}) s.index(s.flight("b", t * 10));
  auto times = [](const std::vector<FlightSummary>& list) {
    std::vector<std::uint64_t> out;
    for (const FlightSummary& f : list) out.push_back(f.queued_at);
    return out;
  };
  // The bot is chosen before the limit is applied. Cutting to three first would take 70, 60 and 50
  // and leave bot a with a single flight.
  EXPECT_EQ(times(flights::list(s.store, "a", 3)), (std::vector<std::uint64_t>{50, 40, 30}));
  EXPECT_EQ(times(flights::list(s.store, std::nullopt, 3)), (std::vector<std::uint64_t>{70, 60, 50}));
  // A limit of 0 means no entries, not no limit.
  EXPECT_EQ(times(flights::list(s.store, "b", 0)), std::vector<std::uint64_t>{});
  EXPECT_EQ(times(flights::list(s.store, "A", 9)), std::vector<std::uint64_t>{});
}

// A UTC time in Unix ms, so that the day starts expected below are written without help from the
// zone code they check.
std::uint64_t utc_ms(int y, unsigned mo, unsigned d, unsigned h = 0) {
  using namespace std::chrono;
  sys_seconds t = sys_days{year{y} / month{mo} / day{d}} + hours{h};
  return static_cast<std::uint64_t>(t.time_since_epoch().count()) * 1000;
}

TEST(DarovoFlightLog, TodayStartsAtLocalMidnight) {
  // Berlin is at UTC+1 on 10 March, so its midnight is 23:00 UTC the day before. On 29 March the
  // clock shows UTC+2 by the evening, but midnight was still at UTC+1: 23:00 again and not 22:00.
  // On 25 October it is the reverse, and midnight is 22:00 UTC. The offset must be that of
  // midnight, not that of now.
  const struct {
    const char* zone;
    std::uint64_t now;
    std::uint64_t day_start;
  } cases[] = {
      {"Europe/Berlin", utc_ms(2026, 3, 10, 11), utc_ms(2026, 3, 9, 23)},
      // The nights the clocks move: midnight itself is unaffected.
      {"Europe/Berlin", utc_ms(2026, 3, 29, 20), utc_ms(2026, 3, 28, 23)},
      {"Europe/Berlin", utc_ms(2026, 10, 25, 20), utc_ms(2026, 10, 24, 22)},
      // Havana turns its clocks back from 01:00 to 00:00: the first midnight.
      {"America/Havana", utc_ms(2026, 11, 1, 17), utc_ms(2026, 11, 1, 4)},
      // Santiago skips from 00:00 to 01:00: midnight UTC.
      {"America/Santiago", utc_ms(2026, 9, 6, 15), utc_ms(2026, 9, 6, 0)},
      {"UTC", utc_ms(2026, 3, 10, 11) + 5, utc_ms(2026, 3, 10, 0)},
  };
  for (const auto& c : cases) {
    auto zone = platform::zone_named(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(flights::day_start_ms(c.now, *zone), c.day_start) << c.zone << " " << c.now;

    LogStore s;
    // One millisecond before the day starts is yesterday; the flight exactly at the start already
    // counts as today.
    s.index(s.flight("bot", c.day_start - 1));
    s.index(s.flight("bot", c.day_start));
    s.index(s.flight("bot", c.now, FlightStatus::Queued));
    s.index(s.flight("bot", c.now, FlightStatus::NeedsYou));
    s.index(s.flight("bot", c.now, FlightStatus::Failed, records::FlightMode::Test));
    s.index(s.flight("bot-2", c.now));
    // The three are the one at the start of the day, the queued one and the one waiting for the
    // user: any status counts. The test flight and the one of bot-2 don't.
    EXPECT_EQ(flights::count_today(s.store, "bot", c.now, *zone), 3u) << c.zone;
  }
}

TEST(DarovoFlightLog, PruneKeepsTheNewestAndTheRecentAndTheOpen) {
  constexpr std::uint64_t kNow = 100'000'000'000;
  {
    LogStore s;
    std::vector<Flight> all;
    // One flight more than the 500 kept for a bot, each a millisecond younger than the last, so
    // all[0] is the one that has to go. They are saved and not just indexed, so that the files can
    // be checked as well.
    for (std::uint64_t i = 0; i < 501; ++i) {
      all.push_back(s.flight("bot", kNow - 1000 + i));
      ASSERT_TRUE(flights::save(s.store, all.back()));
    }
    // Older than every flight of bot, but another bot's. The limit holds for each bot by itself,
    // so 500 and 1 make the 501 left.
    s.index(s.flight("other", kNow - 2000));
    flights::prune(s.store, kNow);
    std::vector<std::uint64_t> times = s.indexed_times();
    EXPECT_EQ(times.size(), 501u);
    EXPECT_EQ(times.front(), kNow - 2000);
    EXPECT_EQ(times[1], kNow - 999);
    // Pruning has to delete the file together with the index entry; a file left behind would be
    // indexed again at the next load.
    EXPECT_FALSE(std::filesystem::exists(flights::flight_path(s.store.root, "bot", all[0].id)));
    EXPECT_TRUE(std::filesystem::exists(flights::flight_path(s.store.root, "bot", all[1].id)));
  }
  {
    LogStore s;
    // The newest 100 are open. Open flights fill places in the 500 but are not removed, so of the
    // 500 landed ones the oldest 100 go, and the first one left is number 100.
    for (std::uint64_t i = 0; i < 600; ++i)
      s.index(s.flight("bot", kNow - 1000 + i, i >= 500 ? FlightStatus::Queued : FlightStatus::Landed));
    flights::prune(s.store, kNow);
    std::vector<std::uint64_t> times = s.indexed_times();
    EXPECT_EQ(times.size(), 500u);
    EXPECT_EQ(times.front(), kNow - 1000 + 100);
  }
  {
    LogStore s;
    // One millisecond past the kept age goes; the next one, exactly at it, stays.
    s.index(s.flight("bot", kNow - flights::kKeptMs - 1, FlightStatus::Failed));
    s.index(s.flight("bot", kNow - flights::kKeptMs, FlightStatus::Failed));
    // Open flights stay whatever their age, so the times 1 and 2 survive.
    s.index(s.flight("bot", 1, FlightStatus::NeedsYou));
    s.index(s.flight("bot", 2, FlightStatus::Flying));
    s.index(s.flight("bot", kNow + 5000, FlightStatus::Grounded));  // queued "in the future": age 0
    flights::prune(s.store, kNow);
    EXPECT_EQ(s.indexed_times(), (std::vector<std::uint64_t>{1, 2, kNow - flights::kKeptMs, kNow + 5000}));
  }
}

TEST(DarovoFlightLog, MaskingReplacesLongerSecretsInValuesAndKeys) {
  const std::string mask = "\u2022\u2022\u2022\u2022";
  // A secret under four bytes is left alone: "abc" isn't masked, "abcd" is. Bytes count and not
  // characters, as "é€" has two characters but five bytes and is masked. Secrets are applied in
  // turn to the text so far: "x-secret-x" becomes the mask between "x-" and "-x", and then the
  // second secret, which contains the mask, takes the front as well.
  const struct {
    nlohmann::json value;
    std::vector<std::string> secrets;
    nlohmann::json masked;
  } cases[] = {
      {"key abcd here", {"abc", "abcd"}, "key " + mask + " here"},
      {"only abc", {"abc", "abcd"}, "only abc"},
      {"abcdabcd", {"abcd"}, mask + mask},
      {"x-secret-x", {"secret", "x-" + mask}, mask + "-x"},
      {nlohmann::json::object({{"s3cr", "s3cr"}, {"n", 5}}),
       {"s3cr"},
       nlohmann::json::object({{mask, mask}, {"n", 5}})},
      // Keys that meet once masked are numbered; a key that needs no mask keeps its name.
      {nlohmann::json::object({{"abcd", 1}, {"efgh", 2}, {"x-abcd", 3}}),
       {"abcd", "efgh"},
       nlohmann::json::object({{mask, 1}, {mask + " 2", 2}, {"x-" + mask, 3}})},
      {nlohmann::json::object({{mask, 0}, {mask + " 2", 1}, {"abcd", 2}}),
       {"abcd"},
       nlohmann::json::object({{mask, 0}, {mask + " 2", 1}, {mask + " 3", 2}})},
      {nlohmann::json::array({nlohmann::json::object({{"p4ss!", nlohmann::json::object({{"p4ss!", "p4ss!"}})}})}),
       {"p4ss!"},
       nlohmann::json::array({nlohmann::json::object({{mask, nlohmann::json::object({{mask, mask}})}})})},
      {nlohmann::json::object({{"abc", 1}}), {"abc"}, nlohmann::json::object({{"abc", 1}})},
      {nlohmann::json::array({"p4ss!", nlohmann::json::array({"p4ss!"}), true, nullptr}),
       {"p4ss!"},
       nlohmann::json::array({mask, nlohmann::json::array({mask}), true, nullptr})},
      {"é€ab", {"é€"}, mask + "ab"},
      {"nothing", {}, "nothing"},
  };
  for (const auto& c : cases) {
    // Masking changes the value in place, so it works on a copy and the case stays whole for the
    // message.
    nlohmann::json value = c.value;
    flights::mask_secrets(value, c.secrets);
    EXPECT_EQ(value, c.masked) << json::write_compact(c.value);
  }
}

TEST(DarovoFlightLog, ClippingBounds) {
  // "é" takes two bytes, so 2000 of them are 4000 bytes. That they pass unclipped shows that the
  // text limit counts characters.
  auto chars = [](std::size_t n, const std::string& one = "é") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += one;
    return s;
  };
  nlohmann::json numbers = nlohmann::json::array();
  for (int i = 0; i < 51; ++i) numbers.push_back(i);
  nlohmann::json fifty = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) fifty.push_back(i);
  nlohmann::json fifty_noted = fifty;
  // The list keeps its first 50 entries and gets one more that says how many are gone: 51 numbers
  // give 50 and a note of 1.
  fifty_noted.push_back("\u2026 1 more");
  // The limits have to reach into an object: both the list and the text inside it are clipped by
  // the same rules as at the top.
  nlohmann::json nested = nlohmann::json::object({{"list", numbers}, {"text", chars(2001)}});
  nlohmann::json nested_clipped = nlohmann::json::object({{"list", fifty_noted}, {"text", chars(2000) + "\u2026"}});

  // Under the character limit but over the byte limit once in an array.
  nlohmann::json pieces = nlohmann::json::array();
  // Nine strings, each just under the 2000 characters. As JSON they take 9 times 2001 bytes with
  // the quotes, 8 commas and 2 brackets: 18019 bytes, over the limit for the whole.
  for (int i = 0; i < 9; ++i) pieces.push_back(std::string(1999, 'b'));
  std::string pieces_text = json::write_compact(pieces);
  ASSERT_GT(pieces_text.size(), flights::kClipBytes);

  const struct {
    nlohmann::json value;
    nlohmann::json stored;
  } cases[] = {
      {chars(2000), chars(2000)},
      {chars(2001), chars(2000) + "\u2026"},
      {numbers, fifty_noted},
      {fifty, fifty},
      {nested, nested_clipped},
      {nlohmann::json::object({{"p", pieces}}),
       nlohmann::json::object(
           {{"preview", std::string(json::write_compact(nlohmann::json::object({{"p", pieces}}))).substr(0, 4000)},
            {"truncated", true}})},
      {nullptr, nullptr},
      {7, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flights::clip_value(c.value), c.stored) << json::write_compact(c.value).substr(0, 80);

  // The byte limit exactly: 16384 bytes stay, 16385 become a preview.
  // Eight strings of 2000 characters and one more: 16028 bytes and the last.
  auto array_of = [](std::size_t bytes) {
    nlohmann::json a = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) a.push_back(std::string(2000, 'c'));
    // Eight strings take 2002 bytes each with their quotes, 16016; with 8 commas, 2 brackets and
    // the last string's 2 quotes that makes 16028. The last string fills up the rest: 356
    // characters for 16384 bytes, 357 for one more.
    a.push_back(std::string(bytes - 16028, 'd'));
    return a;
  };
  nlohmann::json at_limit = array_of(flights::kClipBytes);
  // Checks the sum above first, so that a wrong size fails here and not as a puzzling result of
  // the clipping.
  ASSERT_EQ(json::write_compact(at_limit).size(), flights::kClipBytes);
  EXPECT_EQ(flights::clip_value(at_limit), at_limit);
  nlohmann::json over = array_of(flights::kClipBytes + 1);
  ASSERT_EQ(json::write_compact(over).size(), flights::kClipBytes + 1);
  nlohmann::json preview = flights::clip_value(over);
  // rfind from position 0 finds a match just at the very start, so this asks whether the text
  // begins with preview.
  EXPECT_EQ(json::write_compact(preview).rfind(R"({"preview":")", 0), 0u);
  EXPECT_EQ(preview["truncated"], true);
  // The preview is the beginning of the compact JSON text, cut at 4000 bytes. It is a plain string
  // and need not be valid JSON itself.
  EXPECT_EQ(preview["preview"].get<std::string>(), json::write_compact(over).substr(0, 4000));
}

TEST(DarovoFlightLog, NameListsTrimmedSortedAndOnce) {
  // Trimming comes first, Unicode white space included, so " b" and "b" become one name, and names
  // that end up empty are dropped. The order is by bytes: "B" (0x42) before "a" (0x61).
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> clean;
  } cases[] = {
      {{" b", "a", "", "a ", "b"}, {"a", "b"}},
      {{"\u3000x\u00a0", "\t", "B", "a"}, {"B", "a", "x"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan::normalize_name_list(c.names), c.clean);
}

}  // namespace
}  // namespace tessivar::darovo
