// The store operations that change bots, on a temp automation folder with a
// fake credential store behind the vault: plan saves and their versions,
// launching, grounding and deleting, the status view, the secrets a plan
// misses or resolves, and the failure count that grounds a bot.
#include "darovo/lifecycle.hpp"

#include "darovo/flights.hpp"
#include "darovo/plan.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"
#include "darovo/vault.hpp"
#include "json/record.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

// Its own namespace: the test files of a unity batch share one translation unit.
namespace tessivar::darovo::lifecycle_cases {
namespace {

using namespace testing;
using records::BotState;
using records::FlightPlan;
using records::FlightStatus;
using records::FlightSummary;
using std::filesystem::path;

// Spliced in as the value of "steps" by bot(). launch_bot refuses a plan with no steps, so the
// helper's plans carry this one unless a test passes its own list.
constexpr std::string_view kStep = R"([{"id":"s1","type":"notify","text":"hello"}])";

// A parse error marks the test as failed but does not stop it: the caller goes on with an empty
// plan, so the first message reported is the one to read.
FlightPlan read_plan(const std::string& text) {
  auto plan = json::read<FlightPlan>(text);
  if (!plan) ADD_FAILURE() << text << ": " << plan.error().message;
  return plan ? *plan : FlightPlan{};
}

// The body's `members`, and a name and one step unless they say otherwise.
FlightPlan bot(const std::string& id, const std::string& members = "") {
  // `members` is bare JSON text without braces or a leading comma. With id k and a "name" of
  // Second the body becomes {"id":"k","steps":[...],"name":"Second"}.
  std::string body = R"({"id":")" + id + "\"";
  // This is a plain text search over all of `members`, so a "name" key nested deeper would also
  // suppress the default. The same holds for "steps" below.
  if (members.find("\"name\"") == std::string::npos) body += R"(,"name":"Bot )" + id + "\"";
  if (members.find("\"steps\"") == std::string::npos) body += R"(,"steps":)" + std::string(kStep);
  if (!members.empty()) body += "," + members;
  return read_plan(body + "}");
}

// A folder where the temp file would go: the write fails whoever runs it.
void block_temp(const path& file) {
  path temp = file;
  temp += ".tmp";
  // The inner folder keeps the blocker non-empty, so a plain remove() of the temp path cannot
  // clear the way. Missing parents are created too, which lets a test block a bot that has not
  // been saved yet.
  std::filesystem::create_directories(temp / "x");
}
void unblock_temp(const path& file) {
  path temp = file;
  temp += ".tmp";
  std::filesystem::remove_all(temp);
}

// Members are built from top to bottom and destroyed in reverse, so `dir` must stay first: the
// root path and the store depend on it, and the folder has to outlive the store. `credentials` is
// kept here so that tests can set its failure switches and pass the same secrets to a reopened
// store.
struct Store {
  TempDir dir;
  path root = dir / "darovo";
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<DarovoStore> store = darovo::open(root, credentials);

  FlightPlan save(const FlightPlan& plan) {
    auto saved = save_plan(*store, plan);
    if (!saved) ADD_FAILURE() << plan.id << ": " << saved.error();
    return saved ? *saved : FlightPlan{};
  }
  // Returns a copy taken inside with_registry, so a test can hold it and compare it after later
  // operations. The id must exist, because at() throws otherwise.
  BotState state(const std::string& id) {
    return store->with_registry([&](Registry& r) { return r.bots.at(id).state; });
  }
  // Edits the registry entry directly, bypassing the store operations, to set up states that would
  // otherwise take several flights or hours to reach.
  template <class F>
  void change(const std::string& id, F&& f) {
    store->with_registry([&](Registry& r) { f(r.bots.at(id).state); });
  }
  BotView view(const std::string& id) {
    auto found = bot_view(*store, id);
    if (!found) ADD_FAILURE() << "no bot " << id;
    return found ? found->second : BotView{};
  }
  // Reads the file afresh on each call. Comparing it with state() shows whether memory and disk
  // agree after an operation.
  std::optional<BotState> state_on_disk(const std::string& id) { return state::read(state::state_file(root, id)); }
  // The value is derived from the name, so A is stored as "value-of-A" and the resolving test can
  // spell out what it expects. The assertion returns from this helper alone; the calling test
  // carries on.
  void put_secret(const std::string& name) { ASSERT_TRUE(store->vault.put(name, "value-of-" + name)); }
};

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// numbers.
std::vector<std::uint32_t> versions_of(const std::vector<plan::PlanVersion>& listed) {
  std::vector<std::uint32_t> out;
  for (const plan::PlanVersion& v : listed) out.push_back(v.version);
  return out;
}

// ---- saving plans ------------------------------------------------------------------

TEST(DarovoSavePlan, FirstSaveWritesVersionPlanAndState) {
  Store s;
  // Unsorted and with a repeat on purpose: b, a, b must come back as a, b.
  FlightPlan sent = bot("alpha", R"("permissions":{"telegram":["b","a","b"]})");
  FlightPlan saved = s.save(sent);
  EXPECT_EQ(saved.version, 1u);
  EXPECT_GT(saved.updated_at, 0u);
  EXPECT_EQ(saved.permissions.telegram, (std::vector<std::string>{"a", "b"}));  // the checked form is stored
  // The current plan, the numbered copy and the returned plan must be identical, including the
  // version and time that the save filled in.
  EXPECT_EQ(plan::read(s.root / "bots/alpha/plan.json"), saved);
  EXPECT_EQ(plan::read(s.root / "bots/alpha/versions/1.json"), saved);
  EXPECT_EQ(read_plan_version(*s.store, "alpha", 1), saved);

  std::optional<BotState> on_disk = s.state_on_disk("alpha");
  ASSERT_TRUE(on_disk);
  EXPECT_FALSE(on_disk->launched);
  // The creation time is the first save's own timestamp, which is why the second save below can be
  // checked against it.
  EXPECT_EQ(on_disk->created_at, saved.updated_at);
  EXPECT_EQ(s.state("alpha"), *on_disk);
  EXPECT_EQ(plan_of(*s.store, "alpha"), saved);

  FlightPlan second = s.save(bot("alpha", R"("name":"Renamed")"));
  EXPECT_EQ(second.version, 2u);
  EXPECT_EQ(s.state("alpha").created_at, saved.updated_at);  // kept from the first save
  EXPECT_EQ(read_plan_version(*s.store, "alpha", 1), saved);
}

TEST(DarovoSavePlan, TheVersionSentIsIgnored) {
  Store s;
  s.save(bot("b"));
  s.save(bot("b"));
  // Two saves have used versions 1 and 2, so this one becomes 3 whatever number the sender put in
  // the plan.
  EXPECT_EQ(s.save(bot("b", R"("version":7)")).version, 3u);
  EXPECT_EQ(versions_of(list_plan_versions(*s.store, "b")), (std::vector<std::uint32_t>{3, 2, 1}));
}

TEST(DarovoSavePlan, RefusedPlanWritesNothing) {
  Store s;
  auto refused = save_plan(*s.store, bot("Not An Id"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The bot id may only use lowercase letters, digits, - and _ (at most 64).");
  // Not even the parent folder appears, so the id is checked before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(s.root / "bots"));
  EXPECT_TRUE(list_bot_views(*s.store).empty());
}

TEST(DarovoSavePlan, TheFiftyFirstSaveRemovesVersionOne) {
  Store s;
  // 51 saves make versions 1 to 51. Fifty are kept, so version 1 goes and 2 to 51 remain.
  for (int i = 0; i < 51; ++i) s.save(bot("v"));
  EXPECT_FALSE(std::filesystem::exists(s.root / "bots/v/versions/1.json"));
  EXPECT_EQ(read_plan_version(*s.store, "v", 1), std::nullopt);
  std::vector<std::uint32_t> listed = versions_of(list_plan_versions(*s.store, "v"));
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front(), 51u);
  EXPECT_EQ(listed.back(), 2u);
  // Walking backwards from the last entry must give rising numbers, which means the list itself
  // runs from highest to lowest.
  EXPECT_TRUE(std::is_sorted(listed.rbegin(), listed.rend()));
}

TEST(DarovoSavePlan, AtMostTwoHundredBots) {
  Store s;
  for (int i = 0; i < 200; ++i) s.save(bot("bot-" + std::to_string(i)));
  auto refused = save_plan(*s.store, bot("one-more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The Darovo holds at most 200 bots.");
  EXPECT_FALSE(std::filesystem::exists(s.root / "bots/one-more"));
  // The limit applies to new ids. With 200 bots present, bot-7 can still be saved again, and the
  // count stays at 200.
  EXPECT_EQ(s.save(bot("bot-7")).version, 2u);
  EXPECT_EQ(list_bot_views(*s.store).size(), 200u);
}

TEST(DarovoSavePlan, LaunchedBotRestartsItsScheduleAndWatchesNewFolders) {
  Store s;
  TempDir watched;
  put(watched / "present.pdf", "x");
  s.save(bot("l"));
  ASSERT_TRUE(launch_bot(*s.store, "l"));
  // Far below any real timestamp, so the check after the save cannot pass by accident if the
  // schedule time was left alone.
  s.change("l", [](BotState& st) { st.last_scheduled_at = 5; });

  // The path goes into the JSON without escaping, so the temp folder's name must hold no quotes or
  // backslashes.
  FlightPlan saved = s.save(bot("l", R"("triggers":[{"type":"folder","path":")" + watched.path().string() + R"("}])"));
  BotState state = s.state("l");
  EXPECT_EQ(state.last_scheduled_at, saved.updated_at);
  // The folder trigger is new in this save, and the file already lying there is recorded as seen
  // at once.
  EXPECT_EQ(state.folder_seen[watched.path().string()], std::set<std::string>{"present.pdf"});
  EXPECT_EQ(s.state_on_disk("l"), state);

  // A grounded bot's state is kept as it is.
  ASSERT_TRUE(ground_bot(*s.store, "l"));
  BotState grounded = s.state("l");
  // This plan has no folder trigger. For a launched bot the save adjusts the schedule time and the
  // seen files, but here neither may change.
  s.save(bot("l"));
  EXPECT_EQ(s.state("l"), grounded);
}

TEST(DarovoSavePlan, AnUnreadablePlanOfThatIdIsSetAsideFirst) {
  Store s;
  put(s.root / "bots/kept/plan.json", "{ not a plan");
  // The store opened by the fixture was created before the broken file was written. Reopening
  // makes it load the folder with that file in place.
  s.store = darovo::open(s.root, s.credentials);
  // An unreadable plan does not become a bot, yet its file still occupies the path the next save
  // writes to. That is why the save has to move it to plan.json.bad rather than overwrite it.
  ASSERT_FALSE(bot_exists(*s.store, "kept"));
  FlightPlan saved = s.save(bot("kept"));
  EXPECT_EQ(slurp(s.root / "bots/kept/plan.json.bad"), "{ not a plan");
  EXPECT_EQ(plan::read(s.root / "bots/kept/plan.json"), saved);
}

TEST(DarovoSavePlan, FailedStateWriteLeavesDiskAndRegistryAgreeing) {
  Store s;
  FlightPlan first = s.save(bot("k"));
  path state_file = state::state_file(s.root, "k");
  // Blocks the state file and leaves plan.json writable, so the save can fail between the two and
  // has to undo the plan.
  block_temp(state_file);
  auto failed = save_plan(*s.store, bot("k", R"("name":"Second")"));
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix. Only the start of the message is compared, and the
  // full text is printed if it differs.
  EXPECT_EQ(failed.error().rfind("Could not save: ", 0), 0u) << failed.error();
  EXPECT_EQ(plan_of(*s.store, "k"), first);
  EXPECT_EQ(plan::read(s.root / "bots/k/plan.json"), first);  // put back
  // Opening a second store on the same folder shows what a restart would load, independent of what
  // the first store holds in memory.
  EXPECT_EQ(darovo::open(s.root, s.credentials)->with_registry([](Registry& r) { return r.bots.at("k").plan; }), first);

  // A new bot whose state cannot be written leaves no plan to load.
  block_temp(state::state_file(s.root, "n"));
  ASSERT_FALSE(save_plan(*s.store, bot("n")));
  EXPECT_FALSE(bot_exists(*s.store, "n"));
  EXPECT_FALSE(std::filesystem::exists(s.root / "bots/n/plan.json"));
  EXPECT_FALSE(bot_exists(*darovo::open(s.root, s.credentials), "n"));

  // The next save reuses the version that failed.
  unblock_temp(state_file);
  EXPECT_EQ(s.save(bot("k", R"("name":"Third")")).version, 2u);
  // The numbered copy must hold the plan that succeeded, not the "Second" that was rejected under
  // the same number.
  EXPECT_EQ(read_plan_version(*s.store, "k", 2)->name, "Third");
}

TEST(DarovoSavePlan, FailedPlanWriteChangesNothing) {
  Store s;
  FlightPlan first = s.save(bot("p"));
  // Here the plan file itself is blocked, the counterpart of the failed state write above: the old
  // plan must survive both in memory and on disk.
  block_temp(s.root / "bots/p/plan.json");
  ASSERT_FALSE(save_plan(*s.store, bot("p", R"("name":"Second")")));
  EXPECT_EQ(plan_of(*s.store, "p"), first);
  EXPECT_EQ(plan::read(s.root / "bots/p/plan.json"), first);
}

// ---- plan versions -------------------------------------------------------------------

TEST(DarovoPlanVersions, ListedUnderTheirInnerVersionHighestFirst) {
  Store s;
  path versions = plan::versions_folder(s.root, "x");
  // The file names disagree with the versions inside on purpose. Listing goes by the inner number,
  // so 3.json appears as 9 and notes.json as 4, with no saved bot needed: the folder alone is
  // enough.
  put(versions / "3.json", json::write_pretty(bot("x", R"("version":9,"name":"Nine")")));
  put(versions / "notes.json", json::write_pretty(bot("x", R"("version":4,"name":"Four")")));
  put(versions / "1.json", json::write_pretty(bot("x", R"("version":1,"name":"One","updatedAt":11)")));
  put(versions / "2.json", "not a plan");
  put(versions / "readme.txt", "hello");
  // A folder with a matching name must be skipped, just like the unreadable 2.json and the text
  // file.
  std::filesystem::create_directories(versions / "7.json");

  std::vector<plan::PlanVersion> listed = list_plan_versions(*s.store, "x");
  // The fields are name, update time and version. The time is 0 where the stored plan carries
  // none.
  EXPECT_EQ(listed, (std::vector<plan::PlanVersion>{{"Nine", 0, 9}, {"Four", 0, 4}, {"One", 11, 1}}));
  // Reading goes by file name instead: asking for 3 opens 3.json and returns the plan inside,
  // whose own version is 9.
  EXPECT_EQ(read_plan_version(*s.store, "x", 3)->version, 9u);
  EXPECT_EQ(read_plan_version(*s.store, "x", 2), std::nullopt);
  EXPECT_EQ(read_plan_version(*s.store, "x", 5), std::nullopt);
  EXPECT_TRUE(list_plan_versions(*s.store, "none").empty());
}

// ---- launching and grounding -----------------------------------------------------------

TEST(DarovoLaunch, RefusalsInTheirOrder) {
  Store s;
  s.save(bot("empty", R"("steps":[])"));
  // B_KEY is mentioned before A_KEY, so the expected text "A_KEY, B_KEY" also shows that the names
  // are sorted.
  s.save(bot("secret", R"("steps":[{"id":"s1","type":"notify","text":"{{secret.B_KEY}} {{secret.A_KEY}}"}])"));

  struct Case {
    std::string id;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"nobody", "There is no bot with this id."},
           {"empty", "Add at least one step before launching this bot."},
           {"secret", "Add A_KEY, B_KEY in Connections before launching this bot."},
       }) {
    auto refused = launch_bot(*s.store, c.id);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error(), c.text) << c.id;
  }
  // With one of the two secrets stored, the refusal must name just the other, and the bot must
  // stay unlaunched.
  s.put_secret("B_KEY");
  EXPECT_EQ(launch_bot(*s.store, "secret").error(), "Add A_KEY in Connections before launching this bot.");
  EXPECT_FALSE(s.state("secret").launched);
  s.put_secret("A_KEY");
  EXPECT_TRUE(launch_bot(*s.store, "secret"));
  EXPECT_TRUE(s.state("secret").launched);
}

TEST(DarovoLaunch, StartsAfreshEachTime) {
  Store s;
  TempDir watched;
  put(watched / "old.pdf", "x");
  s.save(bot("f", R"("triggers":[{"type":"folder","path":")" + watched.path().string() + R"("}])"));
  // Leftovers from an earlier run that a launch has to clear: a failure count, a system grounding,
  // a folder the plan does not watch, and a file that is no longer in the watched folder.
  s.change("f", [&](BotState& st) {
    st.consecutive_failures = 2;
    st.grounded_by_zeph = records::GroundedByZeph{"3 flights in a row failed. Last error: x", 9};
    st.folder_seen["/gone"] = {"a"};
    st.folder_seen[watched.path().string()] = {"forgotten.pdf"};
  });
  ASSERT_TRUE(launch_bot(*s.store, "f"));
  BotState state = s.state("f");
  EXPECT_TRUE(state.launched);
  ASSERT_TRUE(state.launched_at);
  // The schedule counts from the launch itself, so both times must be the same value rather than
  // two readings of the clock.
  EXPECT_EQ(state.last_scheduled_at, state.launched_at);
  EXPECT_EQ(state.consecutive_failures, 0u);
  EXPECT_EQ(state.grounded_by_zeph, std::nullopt);
  // The whole map is compared: "/gone" must have been dropped, and the watched folder's entry
  // replaced by what is there now, not merged with "forgotten.pdf".
  EXPECT_EQ(state.folder_seen, (records::FolderSeen{{watched.path().string(), {"old.pdf"}}}));
  EXPECT_EQ(s.state_on_disk("f"), state);

  put(watched / "new.pdf", "x");
  ASSERT_TRUE(launch_bot(*s.store, "f"));  // again: the present files are taken afresh
  EXPECT_EQ(s.state("f").folder_seen[watched.path().string()], (std::set<std::string>{"new.pdf", "old.pdf"}));
}

TEST(DarovoGround, TwiceClearsTheSystemGrounding) {
  Store s;
  s.save(bot("g"));
  ASSERT_TRUE(launch_bot(*s.store, "g"));
  BotState launched = s.state("g");
  // Sets the fields as they stand after three failures in a row, without flying three times.
  s.change("g", [](BotState& st) {
    st.launched = false;
    st.consecutive_failures = 3;
    st.grounded_by_zeph = records::GroundedByZeph{"why", 1};
  });
  EXPECT_EQ(s.view("g").state, "grounded_by_zeph");
  ASSERT_TRUE(ground_bot(*s.store, "g"));
  // Grounding a bot that is already grounded succeeds and leaves the same state.
  ASSERT_TRUE(ground_bot(*s.store, "g"));
  BotState state = s.state("g");
  EXPECT_EQ(s.view("g").state, "grounded");
  EXPECT_EQ(state.grounded_by_zeph, std::nullopt);
  EXPECT_EQ(state.launched_at, launched.launched_at);  // the rest is kept
  EXPECT_EQ(state.last_scheduled_at, launched.last_scheduled_at);
  // Grounding keeps the failure count. It is launching that sets it back to 0.
  EXPECT_EQ(state.consecutive_failures, 3u);
  EXPECT_EQ(s.state_on_disk("g"), state);
  EXPECT_EQ(ground_bot(*s.store, "nobody").error(), "There is no bot with this id.");
}

TEST(DarovoGround, FailedStateWriteKeepsTheChangeInMemory) {
  Store s;
  s.save(bot("w"));
  ASSERT_TRUE(launch_bot(*s.store, "w"));
  // Blocked after the launch was written, so the file still says launched when the grounding
  // fails.
  block_temp(state::state_file(s.root, "w"));
  auto failed = ground_bot(*s.store, "w");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Could not save: ", 0), 0u);
  // Unlike a failed plan save, which is rolled back, a failed grounding stays in effect in memory
  // although an error is returned. Memory and disk then disagree, as the next line shows.
  EXPECT_FALSE(s.state("w").launched);
  EXPECT_TRUE(s.state_on_disk("w")->launched);
}

// ---- the status view ---------------------------------------------------------------------

TEST(DarovoBotView, StateNames) {
  struct Case {
    std::string name;
    std::vector<FlightStatus> open;  // this bot's open flights
    bool launched;
    bool by_system;
    std::string state;
  };
  // The order of precedence: a flight that needs the user comes before other open flights, an open
  // flight before the launch flag, and the launch flag before a system grounding. The last case
  // has a flight open although the bot is grounded.
  const std::vector<Case> cases = {
      {"launched", {}, true, false, "ready"},
      {"grounded", {}, false, false, "grounded"},
      {"grounded by the system", {}, false, true, "grounded_by_zeph"},
      {"launched with a system record", {}, true, true, "ready"},
      {"queued", {FlightStatus::Queued}, true, false, "in_flight"},
      {"waiting over flying",
       {FlightStatus::Flying, FlightStatus::NeedsYou, FlightStatus::Queued},
       true,
       false,
       "needs_you"},
      {"grounded with an open test flight", {FlightStatus::Flying}, false, true, "in_flight"},
  };
  for (const Case& c : cases) {
    Store s;
    s.save(bot("me"));
    s.save(bot("other"));
    s.store->with_registry([&](Registry& r) {
      r.bots.at("me").state.launched = c.launched;
      if (c.by_system) r.bots.at("me").state.grounded_by_zeph = records::GroundedByZeph{"why", 1};
      for (std::size_t i = 0; i < c.open.size(); ++i) r.open_flights["me-" + std::to_string(i)] = {"me", c.open[i]};
      // Present in every case. If the view failed to filter by bot, this flight would turn each
      // expected state into "needs_you".
      r.open_flights["theirs"] = {"other", FlightStatus::NeedsYou};
    });
    BotView view = s.view("me");
    EXPECT_EQ(view.state, c.state) << c.name;
    EXPECT_EQ(view.launched, c.launched) << c.name;
    // The grounding record is passed on whenever it exists, even where the state reads "ready" or
    // "in_flight".
    EXPECT_EQ(view.grounded_by_zeph.has_value(), c.by_system) << c.name;
  }
}

TEST(DarovoBotView, CopiesThePlanAndListsInIdOrder) {
  Store s;
  // Saved before a, so the a, b order expected at the end comes from the ids and not from the
  // order of saving.
  s.save(bot("b"));
  FlightPlan a = s.save(bot("a", R"("description":"About a")"));
  auto found = bot_view(*s.store, "a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, a);
  const BotView& view = found->second;
  EXPECT_EQ(view.id, "a");
  EXPECT_EQ(view.name, "Bot a");
  EXPECT_EQ(view.description, "About a");
  EXPECT_EQ(view.version, 1u);
  EXPECT_EQ(view.updated_at, a.updated_at);
  EXPECT_EQ(bot_view(*s.store, "c"), std::nullopt);
  std::vector<std::string> ids;
  for (const BotView& v : list_bot_views(*s.store)) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST(DarovoBotView, NextFlightFromTheLastScheduledTime) {
  Store s;
  s.save(bot("none"));
  // Two schedules, so the view has to choose the earlier time: one hour, 3,600,000 ms after the
  // launch, comes before three hours.
  s.save(bot("sched", R"("triggers":[{"type":"schedule","every":"3h"},{"type":"schedule","every":"1h"}])"));
  EXPECT_EQ(s.view("sched").next_flight_at, std::nullopt);  // grounded
  ASSERT_TRUE(launch_bot(*s.store, "none"));
  EXPECT_EQ(s.view("none").next_flight_at, std::nullopt);  // no schedule

  ASSERT_TRUE(launch_bot(*s.store, "sched"));
  std::uint64_t at = *s.state("sched").launched_at;
  EXPECT_EQ(s.view("sched").next_flight_at, at + 3'600'000);
  // 2.5 hours after the launch. The slots are counted from the launch, so the next one is at 3
  // hours, 10,800,000 ms, and not one hour after this time, which would be 12,600,000.
  s.change("sched", [&](BotState& st) { st.last_scheduled_at = at + 9'000'000; });
  EXPECT_EQ(s.view("sched").next_flight_at, at + 10'800'000);
  s.change("sched", [&](BotState& st) { st.last_scheduled_at.reset(); });
  EXPECT_EQ(s.view("sched").next_flight_at, at + 3'600'000);  // from the launch
  // With neither time to count from there is no next flight, even though the launch flag is still
  // set.
  s.change("sched", [&](BotState& st) { st.launched_at.reset(); });
  EXPECT_EQ(s.view("sched").next_flight_at, std::nullopt);
}

TEST(DarovoBotView, LastFlightIsTheNewestLiveOne) {
  Store s;
  s.save(bot("a"));
  s.save(bot("b"));
  // Puts summaries straight into the registry. Besides bot and mode they differ only in the id,
  // whose digits rise from one call to the next, so the id has to tell which flight is newer.
  auto add = [&](const std::string& id, const std::string& bot_id, records::FlightMode mode) {
    s.store->with_registry([&](Registry& r) {
      FlightSummary summary;
      summary.id = id;
      summary.bot_id = bot_id;
      summary.mode = mode;
      r.flights[id] = summary;
    });
  };
  add("f0000000001000-aaaaaa", "a", records::FlightMode::Test);
  EXPECT_EQ(s.view("a").last_flight, std::nullopt);
  add("f0000000002000-aaaaaa", "a", records::FlightMode::Live);
  add("f0000000003000-aaaaaa", "a", records::FlightMode::Test);
  add("f0000000004000-aaaaaa", "b", records::FlightMode::Live);
  ASSERT_TRUE(s.view("a").last_flight);
  // Flight 3000 is newer but a test, and 4000 is newer but belongs to b, which leaves 2000.
  EXPECT_EQ(s.view("a").last_flight->id, "f0000000002000-aaaaaa");
}

TEST(DarovoBotView, MissingSecretsAscending) {
  Store s;
  // ZED is used twice and comes first, so the expected list shows both the removal of repeats and
  // the sorting.
  FlightPlan plan = s.save(bot(
      "m",
      R"("steps":[{"id":"s1","type":"notify","text":"{{secret.ZED}}"},{"id":"s2","type":"notify","text":"{{secret.ALPHA}} {{secret.ZED}}"}])"));
  EXPECT_EQ(s.view("m").missing_secrets, (std::vector<std::string>{"ALPHA", "ZED"}));
  s.put_secret("ZED");
  EXPECT_EQ(missing_secrets(s.store->vault, plan), std::vector<std::string>{"ALPHA"});
  s.credentials->fail_open = true;  // only the vault's names are asked
  // Taken just before the view, so any attempt to fetch a value while building it would show up as
  // a difference.
  int gets = s.credentials->gets;
  EXPECT_EQ(s.view("m").missing_secrets, std::vector<std::string>{"ALPHA"});
  EXPECT_EQ(s.credentials->gets, gets);
}

TEST(DarovoVault, ResolvesEverySecretOrNamesTheMissingOnes) {
  Store s;
  // Built but not saved: resolving works from the plan it is given and does not need a bot in the
  // store.
  FlightPlan plan =
      bot("r", R"("steps":[{"id":"s1","type":"notify","text":"{{secret.B}} {{secret.A}} {{secret.C}}"}])");
  // A plan without secrets succeeds with an empty map, which callers must tell apart from an
  // error.
  EXPECT_EQ(vault::resolve_plan_secrets(s.store->vault, bot("plain"))->size(), 0u);
  s.put_secret("A");
  s.put_secret("C");
  auto missing = vault::resolve_plan_secrets(s.store->vault, plan);
  // One missing secret fails the whole call. The values of A and C are not handed out in part.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::vector<std::string>{"B"});
  s.put_secret("B");
  auto values = vault::resolve_plan_secrets(s.store->vault, plan);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values,
            (std::map<std::string, std::string>{{"A", "value-of-A"}, {"B", "value-of-B"}, {"C", "value-of-C"}}));
  // The names are still stored but the values cannot be read. Each such secret is reported as
  // missing, so the error lists all three.
  s.credentials->fail_read = true;
  EXPECT_EQ(vault::resolve_plan_secrets(s.store->vault, plan).error(), (std::vector<std::string>{"A", "B", "C"}));
}

// ---- deleting -------------------------------------------------------------------------------

// A file nobody can delete: the immutable flag where it can be set (root
// passes over permissions), else a folder without write permission.
class Undeletable {
 public:
  explicit Undeletable(const path& file) : file_(file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The current flags are read first and one bit is added, because setting flags replaces the
    // whole set.
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    // Deleting a file needs write permission on its folder, so 0500 blocks it. Root ignores that
    // permission, so for root this way is not tried and ok() stays false.
    if (!immutable_ && ::geteuid() != 0) read_only_ = ::chmod(file.parent_path().c_str(), 0500) == 0;
  }
  // Undoes whichever block was applied, since the temp folder could not be removed otherwise. An
  // instance must therefore be declared after the store whose files it holds, so that it is
  // destroyed first.
  ~Undeletable() {
    if (read_only_) ::chmod(file_.parent_path().c_str(), 0700);
    if (!immutable_) return;
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  // False when neither way worked. The test must then skip, because the file would simply be
  // deleted.
  bool ok() const { return immutable_ || read_only_; }

 private:
  path file_;
  bool immutable_ = false;
  bool read_only_ = false;
};

// Two bots, each with an open live flight, so a test can see that deleting one leaves the other
// alone. The flight of "gone" is kept for finding its file, and the memory file gives that bot
// something in all three folders.
struct DeleteStore : Store {
  records::Flight flight;
  DeleteStore() {
    save(bot("gone"));
    save(bot("stays"));
    flight = *flights::create(*store, *plan_of(*store, "gone"), records::FlightMode::Live,
                              records::FlightTrigger{"manual", nullptr, std::nullopt});
    (void)flights::create(*store, *plan_of(*store, "stays"), records::FlightMode::Live,
                          records::FlightTrigger{"manual", nullptr, std::nullopt});
    put(root / "memory/gone/files/knowledge/a.md", "doc");
  }
};

TEST(DarovoDelete, TheBotItsFlightsAndItsFolders) {
  DeleteStore s;
  TempDir outside;
  put(outside / "keep.md", "not the bot's");
  // A link inside the bot's memory that leads outside the store. Deleting recursively must remove
  // the link without following it.
  std::filesystem::create_symlink(outside.path(), s.root / "memory/gone/files/linked");
  ASSERT_TRUE(is_in_flight(*s.store, "gone"));

  ASSERT_TRUE(delete_bot(*s.store, "gone"));
  EXPECT_FALSE(bot_exists(*s.store, "gone"));
  EXPECT_FALSE(is_in_flight(*s.store, "gone"));
  EXPECT_TRUE(is_in_flight(*s.store, "stays"));
  std::vector<FlightSummary> listed = flights::list(*s.store, std::nullopt, 10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bot_id, "stays");
  for (const char* folder : {"bots/gone", "flights/gone", "memory/gone"})
    EXPECT_FALSE(std::filesystem::exists(s.root / folder)) << folder;
  EXPECT_TRUE(std::filesystem::exists(s.root / "bots/stays/plan.json"));
  EXPECT_EQ(slurp(outside / "keep.md"), "not the bot's");  // the link went, not what it named
  EXPECT_EQ(delete_bot(*s.store, "gone").error(), "There is no bot with this id.");
}

TEST(DarovoDelete, AFolderThatStaysIsNotReported) {
  DeleteStore s;
  path flight_file = flights::flight_path(s.root, "gone", s.flight.id);
  // Declared after `s`, so the block is lifted before the temp folder is cleaned up.
  Undeletable stuck(flight_file);
  if (!stuck.ok()) GTEST_SKIP() << "no way to make a file undeletable here";
  ASSERT_TRUE(delete_bot(*s.store, "gone"));
  EXPECT_TRUE(std::filesystem::exists(flight_file));
  // The file is still on disk, yet neither the listing nor a lookup by id may find the flight: the
  // bot is gone as far as the store is concerned.
  EXPECT_EQ(flights::list(*s.store, std::string("gone"), 10), std::vector<FlightSummary>{});
  EXPECT_EQ(flights::load(*s.store, s.flight.id), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(s.root / "memory/gone"));  // the later folders still go
}

// ---- the failure count ---------------------------------------------------------------------

TEST(DarovoFailureCount, Sequences) {
  // An empty outcome stands for a successful flight; a string is the error of a failed one.
  const std::optional<std::string> ok;
  const std::string reason_start = "3 flights in a row failed. Last error: ";
  struct Case {
    std::string name;
    bool launched;
    std::vector<std::optional<std::string>> outcomes;
    std::uint32_t count;
    bool still_launched;
    std::optional<std::string> reason;  // kept in the state
  };
  // A success resets the count, so e1, e2, success, e3, e4 ends at 2. The third failure in a row
  // grounds a launched bot and fixes the reason: a fourth raises the count to 4 but keeps "c", and
  // a later success sets the count to 0 without relaunching the bot or clearing the reason.
  const std::vector<Case> cases = {
      {"two, success, two", true, {"e1", "e2", ok, "e3", "e4"}, 2, true, std::nullopt},
      {"three ground", true, {"a", "b", "Step 2 timed out."}, 3, false, reason_start + "Step 2 timed out."},
      {"a fourth keeps the first reason", true, {"a", "b", "c", "d"}, 4, false, reason_start + "c"},
      {"success after grounding", true, {"a", "b", "c", ok}, 0, false, reason_start + "c"},
      {"grounded bots only count", false, {"a", "b", "c"}, 3, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Store s;
    s.save(bot("z"));
    if (c.launched) ASSERT_TRUE(launch_bot(*s.store, "z"));
    std::vector<std::optional<std::string>> results;
    for (const auto& outcome : c.outcomes) results.push_back(record_flight_outcome(*s.store, "z", outcome));
    BotState state = s.state("z");
    EXPECT_EQ(state.consecutive_failures, c.count) << c.name;
    EXPECT_EQ(state.launched, c.still_launched) << c.name;
    EXPECT_EQ(state.grounded_by_zeph ? std::optional(state.grounded_by_zeph->reason) : std::nullopt, c.reason)
        << c.name;
    EXPECT_EQ(s.state_on_disk("z"), state) << c.name;
    // Only the report that grounded the bot gives the reason.
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Index 2 is the third report. In these cases grounding can happen nowhere else, because
      // each launched bot that is grounded fails in its first three flights.
      bool grounding = c.launched && i == 2 && c.outcomes[0] && c.outcomes[1] && c.outcomes[2];
      EXPECT_EQ(results[i], grounding ? c.reason : std::nullopt) << c.name << " #" << i;
    }
  }
}

TEST(DarovoFailureCount, UnknownBotChangesNothing) {
  Store s;
  // A report for a bot that does not exist, such as one deleted while a flight was open, is
  // ignored without creating a folder for it.
  EXPECT_EQ(record_flight_outcome(*s.store, "ghost", std::string("boom")), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(s.root / "bots/ghost"));
}

}  // namespace
}  // namespace tessivar::darovo::lifecycle_cases
