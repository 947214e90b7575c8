// The automation folder's record files: plan, version, flight and state
// files as read and written, the flight id, saving flights into the index
// and the open-flight map, the walks over the registry, and secret names.
#include "darovo/flights.hpp"
#include "darovo/plan.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"
#include "darovo/vault.hpp"

#include "json/record.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessivar::darovo {
namespace {

using namespace testing;
using records::BotState;
using records::Flight;
using records::FlightPlan;
using records::FlightStatus;
using records::FlightSummary;
using std::filesystem::path;

// Parses with the same reader as the files, so the result carries the reader's defaults. ASSERT
// cannot be used in a function that returns a value; a bad text is recorded as a failure and an
// empty plan lets the caller run on.
FlightPlan plan_of(const std::string& text) {
  auto plan = json::read<FlightPlan>(text);
  if (!plan) ADD_FAILURE() << text << ": " << plan.error().message;
  return plan ? *plan : FlightPlan{};
}

// A folder where the temp file would go: the write fails as it would on a
// full or read-only disk, whoever runs the test.
void block_temp(const path& file) {
  // The suffix is appended to the file name itself, so plan.json is blocked by a folder named
  // plan.json.tmp beside it.
  path temp = file;
  temp += ".tmp";
  std::filesystem::create_directories(temp);
}

// Returns nothing because ASSERT needs a void function; a failure there ends this helper, not the
// calling test.
void expect_could_not_save(const Status<std::string>& status) {
  ASSERT_FALSE(status);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check. The next check wants the system's own reason in the text as well.
  EXPECT_EQ(status.error().rfind("Could not save: ", 0), 0u) << status.error();
  EXPECT_NE(status.error().find("(os error "), std::string::npos) << status.error();
}

// The temporary folder and the credentials come first because the store is built from both.
struct Store {
  TempDir dir;
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  DarovoStore store{dir / "darovo", credentials};

  // Returns a copy made while the registry is held. It is a snapshot, so a test has to ask again
  // after each save to see the change.
  Registry registry() {
    return store.with_registry([](Registry& r) { return r; });
  }
};

// ---- plan files ---------------------------------------------------------------------

TEST(DarovoPlanFiles, ReadGivesThePlanOrNothing) {
  TempDir dir;
  FlightPlan minimal;
  minimal.id = "a";
  minimal.name = "b";
  FlightPlan scheduled = minimal;
  scheduled.triggers = {records::TriggerSchedule{}};
  // Unknown members and trailing white space are accepted, while a missing name, a repeated
  // member, text after the object or a byte that is not UTF-8 loses the whole plan. A bare
  // schedule trigger takes its defaults; the telegram, folder, bot_event and webhook triggers
  // written here are refused, and so is a step without a type.
  const struct {
    const char* file;
    std::optional<FlightPlan> plan;
  } cases[] = {
      {R"({"id":"a","name":"b"})", minimal},
      {"{\"id\":\"a\",\"name\":\"b\",\"extra\":[1]}\n  \n", minimal},
      {R"({"id":"a","name":"b","triggers":[{"type":"schedule"}]})", scheduled},
      {R"({"id":"a"})", std::nullopt},
      {R"({"id":"a","name":"b","name":"c"})", std::nullopt},
      {R"({"id":"a","name":"b"} x)", std::nullopt},
      {"{\"id\":\"a\",\"name\":\"b\",\"extra\":\"\xff\"}", std::nullopt},  // not UTF-8, even where skipped
      {R"({"id":"a","name":"b","triggers":[{"type":"telegram"}]})", std::nullopt},
      {R"({"id":"a","name":"b","triggers":[{"type":"folder","pattern":"*"}]})", std::nullopt},
      {R"({"id":"a","name":"b","triggers":[{"type":"bot_event","from":"x"}]})", std::nullopt},
      {R"({"id":"a","name":"b","triggers":[{"type":"webhook"}]})", std::nullopt},
      {R"({"id":"a","name":"b","steps":[{"id":"s"}]})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    put(dir / "plan.json", c.file);
    EXPECT_EQ(plan::read(dir / "plan.json"), c.plan) << c.file;
  }
  // A missing file and a folder in the file's place both read as no plan; neither may throw.
  EXPECT_EQ(plan::read(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(plan::read(dir.path()), std::nullopt);
}

TEST(DarovoPlanFiles, WriteGivesTheExactFile) {
  // The written file has a fixed member order, fills in the defaults and ends without a line feed.
  // In the second case the input is shuffled and sets only timeoutSec to 60, so flightsPerDay 96
  // and tokensPerFlight 20000 come from the defaults. A step starts with id and type, and its free
  // members follow in alphabetical order: a, b, then.
  const struct {
    const char* plan;
    const char* file;
  } cases[] = {
      {R"({"id":"a","name":"b"})",
       "{\n  \"id\": \"a\",\n  \"name\": \"b\",\n  \"description\": \"\",\n  \"version\": 0,\n  \"triggers\": [],\n"
       "  \"steps\": [],\n  \"permissions\": {\n    \"hosts\": [],\n    \"telegram\": [],\n    \"mcpTools\": []\n  },\n"
       "  \"limits\": {\n    \"flightsPerDay\": 96,\n    \"tokensPerFlight\": 20000,\n    \"timeoutSec\": 300\n  },\n"
       "  \"missedFlights\": \"skip\",\n  \"updatedAt\": 0\n}"},
      {R"({"updatedAt":7,"missedFlights":"fly_once","limits":{"timeoutSec":60},"id":"a","name":"Bé",
          "triggers":[{"cron":"0 * * * *","type":"schedule"}],"steps":[{"b":1,"type":"t","a":{},"then":[],"id":"s"}]})",
       "{\n  \"id\": \"a\",\n  \"name\": \"Bé\",\n  \"description\": \"\",\n  \"version\": 0,\n  \"triggers\": [\n"
       "    {\n      \"type\": \"schedule\",\n      \"cron\": \"0 * * * *\"\n    }\n  ],\n  \"steps\": [\n    {\n"
       "      \"id\": \"s\",\n      \"type\": \"t\",\n      \"a\": {},\n      \"b\": 1,\n      \"then\": []\n    }\n  "
       "],\n"
       "  \"permissions\": {\n    \"hosts\": [],\n    \"telegram\": [],\n    \"mcpTools\": []\n  },\n"
       "  \"limits\": {\n    \"flightsPerDay\": 96,\n    \"tokensPerFlight\": 20000,\n    \"timeoutSec\": 60\n  },\n"
       "  \"missedFlights\": \"fly_once\",\n  \"updatedAt\": 7\n}"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    path file = plan::version_file(dir / "darovo", "a", 12);
    EXPECT_EQ(file, dir / "darovo/bots/a/versions/12.json");
    ASSERT_TRUE(plan::write(file, plan_of(c.plan)));
    EXPECT_EQ(slurp(file), c.file) << c.plan;
    // Reading back must give the same plan as the original text, so the defaults written out
    // change nothing.
    EXPECT_EQ(plan::read(file), plan_of(c.plan));
    EXPECT_FALSE(std::filesystem::exists(dir / "darovo/bots/a/versions/12.json.tmp"));
  }
}

TEST(DarovoPlanFiles, FailedWriteLeavesTheTargetAsItWas) {
  TempDir dir;
  path file = plan::plan_file(dir.path(), "a");
  EXPECT_EQ(file, dir / "bots/a/plan.json");
  ASSERT_TRUE(plan::write(file, plan_of(R"({"id":"a","name":"old"})")));
  std::string before = slurp(file);
  // Blocked only after the old plan is in place, so that the second write has something to lose.
  block_temp(file);
  expect_could_not_save(plan::write(file, plan_of(R"({"id":"a","name":"new"})")));
  // Identical bytes show that the target is not touched until the temporary file has been written.
  EXPECT_EQ(slurp(file), before);

  // Here the failure comes earlier, when the folder itself cannot be made, yet it must be reported
  // in the same form.
  put(dir / "blocked", "a file where the bot's folder would be");
  expect_could_not_save(plan::write(dir / "blocked/plan.json", plan_of(R"({"id":"a","name":"new"})")));
}

TEST(DarovoPlanFiles, NestedStepsOneLevelOfProperSteps) {
  // Only the two entries of steps count. The then member is an object and not a list, the else
  // list holds nothing with both an id and a type, and other is not a member that nests.
  records::Step mixed = plan_of(R"({"id":"p","name":"n","steps":[{"id":"top","type":"if",
      "then":{"id":"x","type":"object, not a list"},
      "else":[1,{"id":"no-type"},"text",null],
      "steps":[{"id":"s1","type":"a"},{"id":"s2","type":"b","then":[{"id":"deep","type":"c"}]}],
      "other":[{"id":"o","type":"not a nesting member"}]}]})")
                            .steps.at(0);
  std::vector<records::Step> nested = plan::nested_steps(mixed);
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0].id, "s1");
  EXPECT_EQ(nested[1].id, "s2");
  // The walk goes one level down: deep is missing from the first result and appears only when its
  // parent s2 is asked.
  EXPECT_EQ(plan::nested_steps(nested[1]).at(0).id, "deep");

  // The members are written as steps, else, then, but the result must follow then, else, steps,
  // which gives a, b, c.
  records::Step ordered = plan_of(R"({"id":"p","name":"n","steps":[{"id":"top","type":"if",
      "steps":[{"id":"c","type":"t"}],"else":[{"id":"b","type":"t"}],"then":[{"id":"a","type":"t"}]}]})")
                              .steps.at(0);
  std::vector<std::string> ids;
  for (const records::Step& s : plan::nested_steps(ordered)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DarovoPlanFiles, VersionEntriesAreThePlansWhateverTheirNames) {
  TempDir dir;
  path versions = plan::versions_folder(dir.path(), "bot");
  ASSERT_TRUE(plan::write(versions / "3.json", plan_of(R"({"id":"bot","name":"Three","version":3,"updatedAt":30})")));
  put(versions / "notes.txt", "not a plan at all");
  // A folder with a plan inside is neither an entry nor searched, even though its own name looks
  // like a version file.
  std::filesystem::create_directories(versions / "4.json");
  put(versions / "4.json/plan.json", R"({"id":"bot","name":"Four"})");
  // The fields are name, time of update and version, all taken from the plan's content and not
  // from the file name.
  EXPECT_EQ(plan::version_entries(versions), (std::vector<plan::PlanVersion>{{"Three", 30, 3}}));

  // No extension and no number in the name, yet it counts because its content reads as a plan.
  put(versions / "draft", R"({"id":"bot","name":"Draft","version":9})");
  std::vector<std::string> names;
  for (const plan::PlanVersion& v : plan::version_entries(versions)) names.push_back(v.name);
  // Sorted here because a folder's entries come in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Draft", "Three"}));
  EXPECT_EQ(plan::version_entries(dir / "no/such/folder"), std::vector<plan::PlanVersion>{});
}

TEST(DarovoPlanFiles, BotEventMatchPicksListenersOnce) {
  auto entry = [](bool launched, const std::string& plan) {
    BotEntry e;
    e.state.launched = launched;
    e.plan = plan_of(plan);
    return e;
  };
  Bots bots;
  // Listens for its own event. The first expectation leaves it out, so a bot does not set itself
  // off.
  bots["src"] = entry(true, R"({"id":"src","name":"n","triggers":[{"type":"bot_event","event":"done","from":"src"}]})");
  // Two of its triggers fit an event from src, but the bot may be listed only once. The first has
  // no from and therefore fits any source.
  bots["b-twice"] = entry(true, R"({"id":"b-twice","name":"n","triggers":[{"type":"bot_event","event":"done"},
      {"type":"schedule","every":"1h"},{"type":"bot_event","event":"done","from":"src"}]})");
  bots["c-grounded"] =
      entry(false, R"({"id":"c-grounded","name":"n","triggers":[{"type":"bot_event","event":"done"}]})");
  bots["d-other-source"] = entry(
      true, R"({"id":"d-other-source","name":"n","triggers":[{"type":"bot_event","event":"done","from":"zed"}]})");
  bots["e-case"] = entry(true, R"({"id":"e-case","name":"n","triggers":[{"type":"bot_event","event":"Done"}]})");
  // Added last and expected first: the result follows the bots' ids, not the order in which they
  // were added.
  bots["a-from-src"] =
      entry(true, R"({"id":"a-from-src","name":"n","triggers":[{"type":"bot_event","event":"done","from":"src"}]})");

  auto ids = [&](std::string_view source, std::string_view event) {
    std::vector<std::string> out;
    for (const FlightPlan& p : bot_event_match(bots, source, event)) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids("src", "done"), (std::vector<std::string>{"a-from-src", "b-twice"}));
  // No bot called zed exists here; the source is only compared with each trigger's from.
  EXPECT_EQ(ids("zed", "done"), (std::vector<std::string>{"b-twice", "d-other-source"}));
  EXPECT_EQ(ids("src", "started"), std::vector<std::string>{});
}

// ---- flights ------------------------------------------------------------------------

TEST(DarovoFlights, IdsCarryTheTimeAndSortByIt) {
  // An id is f, the time in milliseconds padded to 13 digits, a dash and six hex digits: 1 + 13 +
  // 1 + 6 = 21 characters. So 5 becomes f0000000000005- plus the six digits.
  const struct {
    std::uint64_t ms;
    const char* prefix;
  } cases[] = {
      {1'700'000'000'000, "f1700000000000-"},
      {5, "f0000000000005-"},
      {0, "f0000000000000-"},
      {9'999'999'999'999, "f9999999999999-"},
  };
  for (const auto& c : cases) {
    std::string id = flights::new_flight_id(c.ms);
    EXPECT_EQ(id.size(), 21u) << id;
    EXPECT_EQ(id.substr(0, 15), c.prefix);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 15), std::string::npos) << id;
  }
  // The padding is what makes text order equal time order. Without it 999 would sort after 1000.
  EXPECT_LT(flights::new_flight_id(999), flights::new_flight_id(1000));
  EXPECT_LT(flights::new_flight_id(5), flights::new_flight_id(1'700'000'000'000));
}

TEST(DarovoFlights, NewFlightFileIndexAndOpenEntry) {
  Store s;
  FlightPlan plan = plan_of(R"({"id":"bot","name":"Bot","version":3})");
  // The trigger has null data and nobody named in by, so the file below shows only its type.
  auto made = flights::create(s.store, plan, records::FlightMode::Test, records::FlightTrigger{"manual", nullptr, {}});
  ASSERT_TRUE(made) << made.error();
  const Flight& f = *made;
  path file = s.dir / "darovo/flights/bot" / (f.id + ".json");
  EXPECT_EQ(flights::flight_path(s.store.root, "bot", f.id), file);
  // The id and the queue time differ on each run, so the expected text takes them from the
  // returned flight.
  EXPECT_EQ(slurp(file), "{\n  \"id\": \"" + f.id +
                             "\",\n  \"botId\": \"bot\",\n  \"botName\": \"Bot\",\n  \"version\": 3,\n"
                             "  \"mode\": \"test\",\n  \"trigger\": {\n    \"type\": \"manual\"\n  },\n"
                             "  \"status\": \"queued\",\n  \"queuedAt\": " +
                             std::to_string(f.queued_at) +
                             ",\n  \"steps\": [],\n  \"tokens\": {\n    \"input\": 0,\n    \"output\": 0\n  }\n}");
  // The id and queuedAt must hold the same time. Only the first 15 characters are compared, as the
  // ending belongs to each id alone.
  EXPECT_EQ(f.id.substr(0, 15), flights::new_flight_id(f.queued_at).substr(0, 15));
  EXPECT_EQ(flights::read_flight_file(file), f);

  Registry r = s.registry();
  // Counted before the lookup, because [] would add an empty entry for a missing id and hide the
  // real fault.
  ASSERT_EQ(r.flights.count(f.id), 1u);
  EXPECT_EQ(r.flights[f.id], flights::summarize(f));
  ASSERT_EQ(r.open_flights.count(f.id), 1u);
  EXPECT_EQ(r.open_flights[f.id].bot_id, "bot");
  EXPECT_EQ(r.open_flights[f.id].status, FlightStatus::Queued);
}

TEST(DarovoFlights, CreateThatCannotSaveKeepsNothing) {
  Store s;
  put(s.dir / "darovo/flights", "a file where the flights folder would be");
  auto made = flights::create(s.store, plan_of(R"({"id":"bot","name":"Bot"})"), records::FlightMode::Live,
                              records::FlightTrigger{"manual", nullptr, {}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind("Could not save: ", 0), 0u) << made.error();
  // The registry must not know a flight whose file was never written, so a failed create leaves
  // both maps empty.
  Registry r = s.registry();
  EXPECT_TRUE(r.flights.empty());
  EXPECT_TRUE(r.open_flights.empty());
}

// A flight under way with one finished step. The tests below rely on what is left unset: version
// 0, live mode, no end time, no error and no summary.
Flight sample_flight() {
  Flight f;
  f.id = "f0000000000010-abcdef";
  f.bot_id = "bot";
  f.bot_name = "Bot";
  f.trigger = records::FlightTrigger{"folder", nullptr, "hub"};
  f.status = FlightStatus::Flying;
  f.queued_at = 10;
  f.started_at = 11;
  // The input is an empty object and the two values after it are absent. The file test needs this
  // difference: the first is written as {}, the others are left out.
  f.steps.push_back(records::StepRecord{"s1", "done", 11, 12, nlohmann::json::object(), nullptr, std::nullopt, {2, 3}});
  f.tokens = {2, 3};
  return f;
}

TEST(DarovoFlights, NullDataLeftOutAndEmptyInputKept) {
  TempDir dir;
  Flight f = sample_flight();
  // A list holding one pair that starts with a string becomes a JSON object, here with the single
  // member text.
  f.question = {{"text", "Go?"}};
  ASSERT_TRUE(flights::write_flight_file(dir / "f.json", f));
  EXPECT_EQ(slurp(dir / "f.json"),
            "{\n  \"id\": \"f0000000000010-abcdef\",\n  \"botId\": \"bot\",\n  \"botName\": \"Bot\",\n"
            "  \"version\": 0,\n  \"mode\": \"live\",\n  \"trigger\": {\n    \"type\": \"folder\",\n"
            "    \"by\": \"hub\"\n  },\n  \"status\": \"flying\",\n  \"queuedAt\": 10,\n  \"startedAt\": 11,\n"
            "  \"steps\": [\n    {\n      \"stepId\": \"s1\",\n      \"status\": \"done\",\n      \"startedAt\": 11,\n"
            "      \"endedAt\": 12,\n      \"input\": {},\n      \"tokens\": {\n        \"input\": 2,\n"
            "        \"output\": 3\n      }\n    }\n  ],\n  \"tokens\": {\n    \"input\": 2,\n    \"output\": 3\n  },\n"
            "  \"question\": {\n    \"text\": \"Go?\"\n  }\n}");
  EXPECT_EQ(flights::read_flight_file(dir / "f.json"), f);

  // A present null question reads as none, as do null times, error and summary.
  put(dir / "g.json", R"({"id":"f1","botId":"b","botName":"B","version":1,"mode":"live","trigger":{"type":"manual"},
      "status":"landed","queuedAt":1,"startedAt":null,"endedAt":null,"error":null,"summary":null,"question":null})");
  auto g = flights::read_flight_file(dir / "g.json");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->question.is_null());
  EXPECT_EQ(g->started_at, std::nullopt);
  EXPECT_EQ(g->error, std::nullopt);
  EXPECT_EQ(g->summary, std::nullopt);
  // The mode differs from a valid one only by its capital letter, and that is enough to lose the
  // whole record.
  put(dir / "h.json", R"({"id":"f1","botId":"b","botName":"B","version":1,"mode":"Live","trigger":{"type":"manual"},
      "status":"landed","queuedAt":1})");
  EXPECT_EQ(flights::read_flight_file(dir / "h.json"), std::nullopt);
}

TEST(DarovoFlights, SavedStatusMovesTheOpenFlightEntry) {
  Store s;
  Flight f = sample_flight();
  // Queued, flying and waiting for the user count as open; landed, failed and grounded do not. The
  // sequence goes back to an open status after a closed one, so the entry must be able to return
  // as well as disappear.
  const struct {
    FlightStatus status;
    bool open;
  } steps[] = {
      {FlightStatus::Flying, true},    {FlightStatus::NeedsYou, true}, {FlightStatus::Landed, false},
      {FlightStatus::Flying, true},    {FlightStatus::Failed, false},  {FlightStatus::Queued, true},
      {FlightStatus::Grounded, false},
  };
  for (const auto& step : steps) {
    f.status = step.status;
    ASSERT_TRUE(flights::save(s.store, f));
    Registry r = s.registry();
    // Each round saves the same id, so the index entry is replaced and never added a second time.
    ASSERT_EQ(r.flights.size(), 1u);
    EXPECT_EQ(r.flights[f.id].status, step.status);
    EXPECT_EQ(r.open_flights.count(f.id), step.open ? 1u : 0u) << json::write_compact(step.status);
    if (step.open) EXPECT_EQ(r.open_flights[f.id].status, step.status);
    EXPECT_EQ(flights::read_flight_file(flights::flight_path(s.store.root, "bot", f.id))->status, step.status);
  }
}

TEST(DarovoFlights, FailedSaveLeavesFileIndexAndMap) {
  Store s;
  Flight f = sample_flight();
  ASSERT_TRUE(flights::save(s.store, f));
  path file = flights::flight_path(s.store.root, f.bot_id, f.id);
  std::string before = slurp(file);
  block_temp(file);

  f.status = FlightStatus::Landed;
  f.ended_at = 20;
  expect_could_not_save(flights::save(s.store, f));
  EXPECT_EQ(slurp(file), before);
  // The file, the index and the open map must still agree on flying. A registry changed ahead of
  // the failed write would show the flight as landed while its file does not.
  Registry r = s.registry();
  EXPECT_EQ(r.flights[f.id].status, FlightStatus::Flying);
  EXPECT_EQ(r.flights[f.id].ended_at, std::nullopt);
  ASSERT_EQ(r.open_flights.count(f.id), 1u);
  EXPECT_EQ(r.open_flights[f.id].status, FlightStatus::Flying);
}

TEST(DarovoFlights, SummaryCopiesTheIndexFields) {
  Flight f = sample_flight();
  f.error = records::FlightError{"x", "y"};
  FlightSummary sum = flights::summarize(f);
  // The summary keeps only the trigger's type and the number of steps, here folder and 1, in place
  // of the full records.
  EXPECT_EQ(sum, (FlightSummary{"f0000000000010-abcdef",
                                "bot",
                                "Bot",
                                0,
                                records::FlightMode::Live,
                                "folder",
                                FlightStatus::Flying,
                                10,
                                11,
                                std::nullopt,
                                {2, 3},
                                1,
                                records::FlightError{"x", "y"},
                                std::nullopt}));
  // The members come out in alphabetical order, and the missing end time and summary are left out
  // instead of written as null.
  EXPECT_EQ(json::write_compact(json::to_value(sum)),
            R"({"botId":"bot","botName":"Bot","error":{"code":"x","message":"y"},"id":"f0000000000010-abcdef",)"
            R"("mode":"live","queuedAt":10,"startedAt":11,"status":"flying","steps":1,)"
            R"("tokens":{"input":2,"output":3},"trigger":"folder","version":0})");
}

TEST(DarovoFlights, RecentWalkNewestFirstWithFilterAndLimit) {
  flights::FlightIndex index;
  // The flights are queued at 1 to 4 in this order. AB is there to show that the filter wants the
  // whole id and not a prefix.
  const char* bots[] = {"A", "B", "A", "AB"};
  for (std::uint64_t i = 0; i < 4; ++i) {
    FlightSummary sum;
    sum.id = flights::new_flight_id(i + 1);
    sum.bot_id = bots[i];
    sum.queued_at = i + 1;
    index[sum.id] = sum;
  }
  auto times = [](const std::vector<FlightSummary>& list) {
    std::vector<std::uint64_t> t;
    for (const FlightSummary& s : list) t.push_back(s.queued_at);
    return t;
  };
  // The limit counts matches, not flights looked at: for A with limit 2 the walk passes over 4
  // (AB), takes 3, passes over 2 (B) and takes 1. A limit of 0 gives nothing; it does not mean no
  // limit.
  const struct {
    std::optional<std::string> bot;
    std::size_t limit;
    std::vector<std::uint64_t> queued;
  } cases[] = {
      {"A", 2, {3, 1}}, {"A", 50, {3, 1}}, {std::nullopt, 2, {4, 3}}, {std::nullopt, 9, {4, 3, 2, 1}}, {"A", 0, {}},
      {"C", 5, {}},     {"AB", 5, {4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(times(flights::recent_step(index, c.bot, c.limit)), c.queued) << c.bot.value_or("-") << " " << c.limit;
}

// ---- state files --------------------------------------------------------------------

TEST(DarovoStateFiles, ReadGivesTheStateOrNothing) {
  BotState seen;
  seen.folder_seen["/w"] = {"a.txt", "b.txt"};
  BotState full;
  full.launched = true;
  full.launched_at = 5;
  full.last_scheduled_at = 6;
  full.consecutive_failures = 2;
  full.grounded_by_zeph = records::GroundedByZeph{"three failures", 7};
  full.created_at = 1;
  // Null is fine for a value that may be absent, such as launchedAt, but not for a plain one such
  // as launched. A negative time, a repeated member and a grounding without its time each lose the
  // whole state. File names seen twice become one.
  const struct {
    const char* file;
    std::optional<BotState> state;
  } cases[] = {
      {"{}", BotState{}},
      {R"({"launchedAt":null,"groundedByZeph":null,"unknown":[1]})", BotState{}},
      {R"({"folderSeen":{"/w":["b.txt","a.txt","a.txt"]}})", seen},
      {R"({"launched":true,"launchedAt":5,"lastScheduledAt":6,"consecutiveFailures":2,)"
       R"("groundedByZeph":{"reason":"three failures","at":7},"createdAt":1})",
       full},
      {R"({"launched":null})", std::nullopt},
      {R"({"createdAt":-1})", std::nullopt},
      {R"({"consecutiveFailures":1,"consecutiveFailures":2})", std::nullopt},
      {R"({"groundedByZeph":{"reason":"r"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    put(dir / "state.json", c.file);
    EXPECT_EQ(state::read(dir / "state.json"), c.state) << c.file;
  }
  EXPECT_EQ(state::read(dir / "missing.json"), std::nullopt);
}

TEST(DarovoStateFiles, SaveWritesSortedSetsAndLeavesOutWhatIsAbsent) {
  TempDir dir;
  BotState state;
  // For a default state only the three plain values are written; absent times and an empty
  // folderSeen leave no trace.
  ASSERT_TRUE(save_state(dir.path(), "bot", state));
  path file = dir / "bots/bot/state.json";
  EXPECT_EQ(state::state_file(dir.path(), "bot"), file);
  EXPECT_EQ(slurp(file), "{\n  \"launched\": false,\n  \"consecutiveFailures\": 0,\n  \"createdAt\": 0\n}");

  // Saving this again must sort the folders and the file names and drop the repeated a.txt. The
  // empty list of /z stays, since a folder with nothing seen is still a known folder.
  put(file, R"({"folderSeen":{"/z":[],"/w":["b.txt","a.txt","a.txt"]},"launched":true,"launchedAt":3})");
  auto read = state::read(file);
  ASSERT_TRUE(read);
  ASSERT_TRUE(save_state(dir.path(), "bot", *read));
  EXPECT_EQ(slurp(file),
            "{\n  \"launched\": true,\n  \"launchedAt\": 3,\n  \"consecutiveFailures\": 0,\n  \"createdAt\": 0,\n"
            "  \"folderSeen\": {\n    \"/w\": [\n      \"a.txt\",\n      \"b.txt\"\n    ],\n    \"/z\": []\n  }\n}");

  put(dir / "bots/blocked", "a file where the bot's folder would be");
  expect_could_not_save(save_state(dir.path(), "blocked", state));
}

TEST(DarovoRecordFiles, FilesAre0600AndFolders0700) {
  // With an open umask, the modes below can only come from the code that writes the files.
  OpenUmask open_umask;
  TempDir dir;
  path root = dir / "darovo";
  ASSERT_TRUE(plan::write(plan::version_file(root, "bot", 1), plan_of(R"({"id":"bot","name":"n"})")));
  ASSERT_TRUE(save_state(root, "bot", BotState{}));
  Flight f = sample_flight();
  ASSERT_TRUE(flights::write_flight_file(flights::flight_path(root, f.bot_id, f.id), f));
  // The empty name stands for the root itself. Each folder made along the way is checked, not only
  // the innermost one.
  for (const char* folder : {"", "bots", "bots/bot", "bots/bot/versions", "flights", "flights/bot"})
    EXPECT_EQ(mode_of(root / folder), 0700u) << folder;
  for (const path& file :
       {plan::version_file(root, "bot", 1), state::state_file(root, "bot"), flights::flight_path(root, f.bot_id, f.id)})
    EXPECT_EQ(mode_of(file), 0600u) << file;
}

// ---- secret names -------------------------------------------------------------------

std::string plan_with_steps(const std::string& steps) { return R"({"id":"p","name":"n","steps":[)" + steps + "]}"; }
// The text goes through the JSON writer, so that quotes and other special characters in a case
// cannot break the plan around it.
std::string text_step(const std::string& text) {
  return R"({"id":"s","type":"http","header":)" + json::write_compact(nlohmann::json(text)) + "}";
}

TEST(DarovoSecretNames, FoundInStepsOnly) {
  // A name lies between {{ and the next }}, and the content must start with secret. in lower case
  // once outer white space is trimmed, U+2003 included. In "{{x {{secret.A}}" the first braces
  // pair with the only closing ones, so the content starts with x and nothing is found. An
  // unclosed placeholder is dropped without losing those before it.
  const struct {
    std::string plan;
    std::set<std::string> names;
  } cases[] = {
      {plan_with_steps(text_step("Bearer {{secret.API_KEY}}")), {"API_KEY"}},
      {plan_with_steps(text_step("{{ secret.API_KEY }}")), {"API_KEY"}},
      {plan_with_steps(text_step("{{secret. API_KEY}}")), {"API_KEY"}},
      {plan_with_steps(text_step("{{\u2003secret.API_KEY\u2003}}")), {"API_KEY"}},
      {plan_with_steps(text_step("{{secret.A}}-{{secret.B}}")), {"A", "B"}},
      {plan_with_steps(text_step("{{SECRET.A}} {{secrets.A}} {{ Secret.A}}")), {}},
      {plan_with_steps(text_step("{{secret.A")), {}},
      {plan_with_steps(text_step("{{secret.A}} {{secret.B")), {"A"}},
      {plan_with_steps(text_step("{{x {{secret.A}}")), {}},
      {plan_with_steps(text_step("{{secret.}}")), {""}},
      {plan_with_steps(text_step("{{secret.api_key}}")), {"api_key"}},
      {plan_with_steps(text_step("{{secret.X}}") + "," + text_step("{{secret.X}}") + "," + text_step("{{secret.X}}")),
       {"X"}},
      {plan_with_steps(R"({"id":"s","type":"if","then":[{"id":"n","type":"t","body":{"k":["{{secret.NESTED}}"]}}]})"),
       {"NESTED"}},
      {plan_with_steps(R"({"id":"{{secret.ID}}","type":"{{secret.TYPE}}"})"), {"ID", "TYPE"}},
      {plan_with_steps(R"({"id":"s","type":"t","args":{"{{secret.MEMBER}}":"v"},"n":7,"b":true})"), {}},
      {R"({"id":"p","name":"{{secret.N}}","description":"{{secret.D}}",
          "triggers":[{"type":"telegram","chat":"{{secret.T}}"}],"permissions":{"hosts":["{{secret.H}}"]}})",
       {}},
  };
  // The search covers string values at any depth of a step, its id and type included, but not the
  // names of members. Placeholders in the plan's name, description, triggers or permissions do not
  // count.
  for (const auto& c : cases) EXPECT_EQ(plan::secret_names(plan_of(c.plan)), c.names) << c.plan;
}

TEST(DarovoSecretNames, TheNameRule) {
  // A valid name starts with a capital A to Z, goes on with capitals, digits or underscores, and
  // has 1 to 64 characters. Nothing is trimmed, and a capital outside ASCII is refused. The search
  // above does return an empty name and api_key, so a name found in a plan is not yet a valid one.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"TELEGRAM_TOKEN", true},
      {"A", true},
      {"A1_", true},
      {std::string(64, 'A'), true},
      {"", false},
      {"1A", false},
      {"_A", false},
      {"Api", false},
      {"A-B", false},
      {" A", false},
      {"A ", false},
      {"A\xc3\x89", false},
      {std::string(65, 'A'), false},
      {"api_key", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vault::valid_secret_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tessivar::darovo
