/*
 * Checks the saved model record from file to memory and back, then the selection calls that change
 * it. load_at_start reads llm.json and model-info.json from a folder; every accepted change goes
 * through the state and rewrites llm.json whole, so the tests can compare exact bytes. A refused
 * call must leave both the record and the file as they were. normalize keeps the endpoint list,
 * the active id and the copy in custom in step, and it runs on loaded records as well as on edited
 * ones.
 */
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tessivar::active_model {
namespace {

using testing::TempDir;

// The exact bytes of a record nobody has changed: two spaces of indent, no line end after the last
// brace, and maxCredits written with a decimal. Absent top-level members are written as null, but
// the optional effort of the expert is left out.
constexpr std::string_view kDefaultFile = R"({
  "active": null,
  "settings": {},
  "source": "local",
  "custom": null,
  "customs": [],
  "activeCustom": null,
  "appDefaults": {},
  "customAccess": null,
  "customOrigins": [],
  "customAny": false,
  "expert": {
    "enabled": false,
    "choice": {
      "kind": "tessivar",
      "id": "claude-haiku-5-5"
    },
    "maxCalls": 6,
    "maxCredits": 10.0,
    "offered": false
  }
})";

// Every member set, in the written form.
constexpr std::string_view kFullFile = R"({
  "active": "qwen3:8b",
  "settings": {
    "Zeta:1b": {
      "contextLength": 8192,
      "thinking": false
    },
    "qwen3:8b": {
      "contextLength": 65536,
      "thinking": true,
      "noDraft": true,
      "overLimit": true,
      "revertedFrom": 131072
    }
  },
  "source": "custom",
  "custom": {
    "id": "0123456789ab",
    "baseUrl": "https://api.example.com/v1",
    "model": "gpt-x",
    "contextLength": 32768,
    "protocol": "openai",
    "effort": "high",
    "inAccount": true
  },
  "customs": [
    {
      "id": "0123456789ab",
      "baseUrl": "https://api.example.com/v1",
      "model": "gpt-x",
      "contextLength": 32768,
      "protocol": "openai",
      "effort": "high",
      "inAccount": true
    },
    {
      "id": "ba9876543210",
      "baseUrl": "https://claude.example.org",
      "model": "sonnet",
      "contextLength": 200000,
      "protocol": "anthropic"
    }
  ],
  "activeCustom": "0123456789ab",
  "appDefaults": {
    "Writer": {
      "choice": {
        "kind": "local",
        "model": "qwen3:8b"
      },
      "effort": "low"
    },
    "notes": {
      "choice": {
        "kind": "custom",
        "id": "ba9876543210"
      }
    }
  },
  "customAccess": "approved",
  "customOrigins": [
    "https://api.example.com",
    "https://claude.example.org"
  ],
  "customAny": false,
  "expert": {
    "enabled": true,
    "choice": {
      "kind": "custom",
      "id": "ba9876543210"
    },
    "effort": "max",
    "maxCalls": 12,
    "maxCredits": 2.5,
    "offered": true
  }
})";

// Binary mode keeps line ends as given, which the byte comparisons rely on. The stream closes on
// return, so a load right after sees the whole file.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Fills in the three members that matter here and leaves the rest at their defaults. The id is
// taken as it is, even empty or repeated, because repairing ids is the work of normalize.
CustomEndpoint endpoint(std::string id, std::string url, std::string model) {
  CustomEndpoint e;
  e.id = std::move(id);
  e.base_url = std::move(url);
  e.model = std::move(model);
  return e;
}

// A missing file reads as an empty string, so tests that care about absence ask exists() instead.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct StateFixture : ::testing::Test {
  // The engine log's line about a file set aside goes to the temp home.
  testing::TempHome home;
  TempDir dir;
  std::shared_ptr<testing::FakeCredentialStore> store = std::make_shared<testing::FakeCredentialStore>();
  // Each call builds a new state from the same folder, as a restart would, so a test can write a
  // file and load it again.
  std::unique_ptr<ModelState> load() { return load_at_start(dir.path(), store); }
  std::string llm() { return read_file(dir / "llm.json"); }
};

TEST_F(StateFixture, FreshFolderGivesTheDefaultAndWritesNothingUntilAChange) {
  auto state = load();
  EXPECT_FALSE(std::filesystem::exists(dir / "llm.json"));
  EXPECT_EQ(state->copy_saved(), Saved{});
  // The source is local already. Even a change that alters no value writes the file, which gives
  // the tests a simple way to force a save.
  ASSERT_TRUE(set_source(*state, false));
  EXPECT_EQ(llm(), kDefaultFile);
  // The temporary name must not be left behind once the save is done.
  EXPECT_FALSE(std::filesystem::exists(dir / "llm.json.tmp"));
}

TEST_F(StateFixture, FullFileReadsAndWritesBackByteForByte) {
  write_file(dir / "llm.json", kFullFile);
  auto state = load();
  Saved saved = state->copy_saved();
  EXPECT_EQ(saved.active, "qwen3:8b");
  EXPECT_EQ(saved.customs.size(), 2u);
  // The optional members are the delicate part: Zeta:1b has no noDraft, overLimit or revertedFrom,
  // and the second endpoint has no effort or inAccount. They must stay left out, not come back as
  // false or null. Map keys are in byte order, capitals first.
  EXPECT_EQ(write_saved(saved), kFullFile);
  // Accepted because the file itself holds what the custom source needs: approved access, an
  // active endpoint and the origin of its address among the approved ones.
  ASSERT_TRUE(set_source(*state, true));
  EXPECT_EQ(llm(), kFullFile);
}

TEST_F(StateFixture, EachKindOfChangeWritesTheWholeFile) {
  auto state = load();
  // The name is stored as the installed list spells it, so llama3 becomes llama3:latest in the
  // file.
  ASSERT_TRUE(set_active_local(*state, "llama3", {"tessivar-x", "llama3:latest"}));
  ASSERT_TRUE(set_app_default(*state, " notes ", records::ChoiceTessivar{"gpt-5"}, " high "));
  ExpertPatch patch;
  patch.max_credits = 3;
  patch.enabled = true;
  ASSERT_TRUE(patch_expert(*state, patch));
  std::string expected(kDefaultFile);
  // Replaces the first match only. The closing quote in the search text matters: "active" must not
  // hit "activeCustom". An ASSERT inside the lambda leaves the lambda, not the test.
  auto replace = [&](std::string_view from, std::string_view to) {
    auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace(R"("active": null)", R"("active": "llama3:latest")");
  replace(R"("appDefaults": {})", R"("appDefaults": {
    "notes": {
      "choice": {
        "kind": "tessivar",
        "id": "gpt-5"
      },
      "effort": "high"
    }
  })");
  replace(R"("enabled": false)", R"("enabled": true)");
  replace(R"("maxCredits": 10.0)", R"("maxCredits": 3.0)");
  EXPECT_EQ(llm(), expected);
}

// Documents that are not a usable record: the default record, and the file
// is set aside before the first save replaces it.
TEST_F(StateFixture, UnusableFilesGiveTheDefaultAndAreKeptAside) {
  // One broken rule per document, among them a byte order mark, a settings entry without thinking,
  // an unknown source or protocol, a known member given twice, an endpoint without an address, and
  // text after the end. 4294967296 is one more than a 32-bit length can hold. A single bad entry
  // makes the whole record unusable; nothing is saved from the rest.
  const std::string_view cases[] = {
      "",
      "  \n\t",
      "null",
      "\xEF\xBB\xBF{}",
      R"({"settings": {"m": {"contextLength": 4096}}})",
      R"({"source": "hosted"})",
      R"({"customAny": true, "customAny": false})",
      R"({"expert": null})",
      R"({"customs": [{"baseUrl": "https://a.example.com", "model": "m", "protocol": "rest"}]})",
      R"({"customs": [{"model": "m"}]})",
      R"({"appDefaults": {"a": {"effort": "low"}}})",
      R"({"settings": {"m": {"contextLength": 4294967296, "thinking": true}}})",
      R"({} x)",
  };
  for (std::string_view doc : cases) {
    SCOPED_TRACE(doc);
    // Removed in every round, so that a copy from the case before cannot stand in for this one.
    std::filesystem::remove(dir / "llm.json.bad");
    write_file(dir / "llm.json", doc);
    auto state = load();
    EXPECT_EQ(state->copy_saved(), Saved{});
    EXPECT_EQ(llm(), doc) << "loading never writes";
    ASSERT_TRUE(set_source(*state, false));
    EXPECT_EQ(read_file(dir / "llm.json.bad"), doc);
    EXPECT_EQ(llm(), kDefaultFile);
  }
}

TEST_F(StateFixture, UsableFilesFollowTheReadingRules) {
  struct Case {
    std::string_view doc;
    std::function<void(const Saved&)> check;
  };
  // Unknown members are skipped. A repeated key in the settings map takes its last value, unlike a
  // repeated member of the record, which is refused above. An endpoint without an id gets a fresh
  // one and becomes the active one; an endpoint given only in custom is added to the list; an
  // active id that matches nothing in an empty list is dropped.
  const Case cases[] = {
      {R"({"unknown": [1, {"x": 2}], "active": "m"})", [](const Saved& s) { EXPECT_EQ(s.active, "m"); }},
      {R"({"settings": {"m": {"contextLength": 1, "thinking": true}, "m": {"contextLength": 2, "thinking": false}}})",
       [](const Saved& s) { EXPECT_EQ(s.settings.at("m").context_length, 2u); }},
      {R"({"expert": {}})", [](const Saved& s) { EXPECT_EQ(s.expert, ExpertSettings{}); }},
      {R"({"expert": {"enabled": true}})",
       [](const Saved& s) {
         ExpertSettings e;
         e.enabled = true;
         EXPECT_EQ(s.expert, e);
       }},
      {R"({"customs": [{"baseUrl": "https://a.example.com", "model": "m", "effort": null}]})",
       [](const Saved& s) {
         ASSERT_EQ(s.customs.size(), 1u);
         EXPECT_EQ(s.customs[0].id.size(), 12u);
         EXPECT_EQ(s.customs[0].context_length, 32768u);
         EXPECT_FALSE(s.customs[0].effort);
         EXPECT_EQ(s.active_custom, s.customs[0].id);
         EXPECT_EQ(s.custom, s.customs[0]);
       }},
      {R"({"custom": {"id": "x1", "baseUrl": "https://a.example.com", "model": "m"}})",
       [](const Saved& s) {
         ASSERT_EQ(s.customs.size(), 1u);
         EXPECT_EQ(s.customs[0].id, "x1");
         EXPECT_EQ(s.active_custom, "x1");
         EXPECT_EQ(s.custom, s.customs[0]);
       }},
      {R"({"activeCustom": "gone", "custom": null})",
       [](const Saved& s) {
         EXPECT_FALSE(s.active_custom);
         EXPECT_FALSE(s.custom);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    write_file(dir / "llm.json", c.doc);
    c.check(load()->copy_saved());
  }
}

TEST(Normalize, RepeatedAndEmptyIdsGetFreshOnesAndTheActiveOneIsNamed) {
  Saved s;
  CustomEndpoint a = endpoint("same", "https://a.example.com", "m");
  CustomEndpoint b = endpoint("same", "https://b.example.com", "m");
  CustomEndpoint c = endpoint("", "https://c.example.com", "m");
  // The first holder of an id keeps it, so a stays "same" and b and c get new ids. As "nobody"
  // names none of them, the first endpoint becomes active, and s.custom, set to c before, is
  // overwritten with it.
  s.customs = {a, b, c};
  s.active_custom = "nobody";
  s.custom = c;
  normalize(s);
  EXPECT_EQ(s.customs[0].id, "same");
  EXPECT_NE(s.customs[1].id, "same");
  EXPECT_EQ(s.customs[1].id.size(), 12u);
  EXPECT_EQ(s.customs[2].id.size(), 12u);
  EXPECT_NE(s.customs[1].id, s.customs[2].id);
  EXPECT_EQ(s.active_custom, "same");
  EXPECT_EQ(s.custom, s.customs[0]);
}

TEST(EndpointId, TwelveLowerHexDigits) {
  std::string id = new_endpoint_id();
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in a row must differ, since normalize relies on fresh ids to tell endpoints apart.
  EXPECT_NE(id, new_endpoint_id());
}

TEST_F(StateFixture, SaveFailsSilentlyAndMemoryStillTakesTheChange) {
  auto state = load();
  // Made after loading, so the load found no file and only the save runs into the folder. The call
  // still reports success, and the choice holds in memory.
  std::filesystem::create_directory(dir / "llm.json");  // a folder where the file goes
  ASSERT_TRUE(set_active_local(*state, "m", {"m"}));
  EXPECT_EQ(active_local_model(*state), "m");
}

TEST_F(StateFixture, SaveCreatesAMissingEngineFolder) {
  // Two levels are missing, so the save has to create the parent folder as well.
  auto state = load_at_start(dir / "gone" / "engine", store);
  ASSERT_TRUE(set_source(*state, false));
  EXPECT_EQ(read_file(dir / "gone" / "engine" / "llm.json"), kDefaultFile);
}

// Guards against lost updates: if two changes started from the same copy of the record, the later
// one would wipe out the earlier. Every thread uses app names of its own, so all 8 x 12 = 96
// entries must be there at the end.
TEST_F(StateFixture, OverlappingChangesAreAllKept) {
  auto state = load();
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on counting while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string app = "app" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(set_app_default(*state, app, records::ChoiceTessivar{"h"}, std::nullopt));
        // Only one thread patches the expert, which makes the final value certain: its last round
        // has i = 11, so max_calls ends at 1 + 11 % 50 = 12.
        if (t == 0) {
          ExpertPatch p;
          p.max_calls = static_cast<std::uint32_t>(1 + i % 50);
          ASSERT_TRUE(patch_expert(*state, p));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  Saved saved = state->copy_saved();
  EXPECT_EQ(saved.app_defaults.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(saved.expert.max_calls, static_cast<std::uint32_t>(1 + (kEach - 1) % 50));
  // The file must match memory as well. A save that wrote an older record after a newer one would
  // show up here.
  EXPECT_EQ(*read_saved(llm()), saved);
}

// Unlike in llm.json, an absent fact of a model is written as null, not left out.
constexpr std::string_view kInfoFile = R"({
  "a": {
    "canThink": true,
    "maxContext": 40960,
    "layout": {
      "fullPerToken": 1024,
      "swaPerToken": 0,
      "swaCells": 0
    },
    "weights": 5000000000
  },
  "b": {
    "canThink": false,
    "maxContext": null,
    "layout": null,
    "weights": null
  }
})";

TEST_F(StateFixture, ModelInfoRoundTripsAndABrokenFileGivesAnEmptyCache) {
  write_file(dir / "model-info.json", kInfoFile);
  auto state = load();
  EXPECT_EQ(state->info("a")->max_context, 40960u);
  save_model_info(*state);
  EXPECT_EQ(read_file(dir / "model-info.json"), kInfoFile);
  EXPECT_EQ(write_model_info({}), "{}");

  // An entry without canThink, a layout with only some of its members, a repeated member, and a
  // document that is not an object. One bad entry empties the whole cache.
  const std::string_view broken[] = {R"({"a": {"maxContext": 1}})",
                                     R"({"a": {"canThink": true, "layout": {"swaCells": 1}}})",
                                     R"({"a": {"canThink": true, "canThink": false}})", "[]"};
  for (std::string_view doc : broken) {
    SCOPED_TRACE(doc);
    write_file(dir / "model-info.json", doc);
    EXPECT_TRUE(load()->copy_model_info().empty());
  }
  // An unknown member does no harm, and of two entries for the same model the last one counts.
  write_file(dir / "model-info.json", R"({"a": {"canThink": true, "extra": 1}, "a": {"canThink": false}})");
  EXPECT_FALSE(load()->info("a")->can_think);
}

// ---- selection ------------------------------------------------------------------

TEST(SameModelName, LatestIsTheOnlyTagLeftOut) {
  // One :latest at the end is dropped before comparing, and case matters. From q:latest:latest
  // only the last tag goes, leaving q:latest, which is not q.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"qwen3", "qwen3", true},     {"qwen3", "qwen3:latest", true}, {"qwen3:latest", "qwen3", true},
      {"qwen3", "qwen3:8b", false}, {"Qwen3", "qwen3", false},       {"qwen3:latest", "qwen3:latest", true},
      {"", ":latest", true},        {"q", "q:latest:latest", false},
  };
  for (auto [a, b, same] : cases) EXPECT_EQ(same_model_name(a, b), same) << a << " / " << b;
}

TEST_F(StateFixture, SelectionRefusalsChangeNothing) {
  auto state = load();
  // Forces a save, so that the comparison at the end is against a real file and not an empty
  // string.
  ASSERT_TRUE(set_source(*state, false));
  std::string before = llm();
  // Where two things are wrong, the first check decides: the unknown endpoint is reported before
  // the effort "bogus". The effort is trimmed but not lowered, so " High " is refused and named as
  // High.
  const std::pair<std::function<Status<std::string>()>, std::string_view> cases[] = {
      {[&] { return set_active_local(*state, "absent", {"other:latest"}); },
       "This model is not on this computer. Download it first."},
      {[&] { return set_source(*state, true); }, "Custom endpoints need approved access. Request it first."},
      {[&] { return set_app_default(*state, std::string(81, 'a'), records::ChoiceTessivar{"h"}, {}); }, "Unknown app."},
      {[&] { return set_app_default(*state, "   ", records::ChoiceTessivar{"h"}, {}); }, "Unknown app."},
      {[&] { return set_app_default(*state, "a", records::ChoiceCustom{"nope"}, "bogus"); },
       "This saved endpoint model no longer exists. Reload the list."},
      {[&] { return set_app_default(*state, "a", records::ChoiceTessivar{"h"}, " High "); },
       "Unknown effort: High. Use off, low, medium, high, xhigh or max."},
  };
  for (const auto& [call, message] : cases) {
    auto result = call();
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error(), message);
  }
  EXPECT_EQ(llm(), before);
}

// Removes the obstacles one at a time, in the order in which set_source checks them: approved
// access, an active endpoint, then approval of that endpoint's own address.
TEST_F(StateFixture, SourceNeedsAnActiveApprovedEndpoint) {
  auto state = load();
  {
    Change c(*state);
    c.record().custom_access = "approved";
    c.commit();
  }
  EXPECT_EQ(set_source(*state, true).error(), "Set up the custom endpoint first.");
  {
    Change c(*state);
    c.record().customs = {endpoint("e1", "https://a.example.com/v1", "m")};
    // Approves a different host, so the call gets past the endpoint check and stops at the address
    // check.
    c.record().custom_origins = {"https://b.example.com"};
    // No active id was set; this makes e1 the active endpoint, without which the call below would
    // still ask to set one up.
    normalize(c.record());
    c.commit();
  }
  EXPECT_EQ(set_source(*state, true).error(),
            "This endpoint is not approved for your account. Each address needs its own approval: request it in "
            "Tessivar Hub > Settings > Models > Your API.");
  {
    Change c(*state);
    c.record().custom_origins = {"https://a.example.com"};
    c.commit();
  }
  ASSERT_TRUE(set_source(*state, true));
  EXPECT_EQ(model_source(*state), ModelSource::Custom);
  ASSERT_TRUE(set_source(*state, false));
}

TEST_F(StateFixture, ActiveLocalModelAndItsDeletion) {
  auto state = load();
  // Matches without the :latest tag and keeps the installed spelling, llama3. The deletion further
  // down names it with the tag and must still find it.
  ASSERT_TRUE(set_active_local(*state, "llama3:latest", {"llama3"}));
  EXPECT_EQ(active_local_model(*state), "llama3");
  state->add_verified_local("tessivar/active");
  state->runtime_model_ready = true;

  // Deleting some other model must not cost the active one its prepared state.
  forget_deleted_model(*state, "other");
  EXPECT_TRUE(is_verified_local(*state, "tessivar/active"));
  EXPECT_EQ(active_local_model(*state), "llama3");

  forget_deleted_model(*state, "llama3:latest");
  EXPECT_FALSE(active_local_model(*state));
  EXPECT_FALSE(is_verified_local(*state, "tessivar/active"));
  EXPECT_FALSE(state->runtime_model_ready);

  ASSERT_TRUE(set_active_local(*state, "x", {"x"}));
  // Clearing the choice needs no installed model, so the empty list is no reason to refuse.
  ASSERT_TRUE(set_active_local(*state, std::nullopt, {}));
  EXPECT_FALSE(active_local_model(*state));
}

TEST_F(StateFixture, AppDefaultsStoreTheTrimmedIdAndTheParsedEffort) {
  auto state = load();
  ASSERT_TRUE(set_app_default(*state, "  notes ", records::ChoiceLocal{"m"}, "  high "));
  auto defaults = app_defaults(*state);
  ASSERT_EQ(defaults.count("notes"), 1u);
  EXPECT_EQ(defaults.at("notes").effort, "high");
  // "default" is a valid effort that means none: the entry stays and its effort becomes empty. An
  // absent choice, as below, removes the entry itself.
  ASSERT_TRUE(set_app_default(*state, "notes", records::ChoiceLocal{"m"}, "default"));
  EXPECT_FALSE(app_defaults(*state).at("notes").effort);
  // Clearing never looks at the effort.
  ASSERT_TRUE(set_app_default(*state, "notes", std::nullopt, "bogus"));
  EXPECT_TRUE(app_defaults(*state).empty());
}

TEST(MergeExpertPatch, ChecksInOrderAndAppliesNothingOnFailure) {
  ExpertSettings current;
  current.effort = "low";
  // Builds a patch with only the named members set. The others stay absent, which tells the merge
  // to keep the current values.
  auto patch_of = [](auto set) {
    ExpertPatch p;
    set(p);
    return p;
  };
  // The first patch also carries a valid max_calls, and the refusal must still yield no settings
  // at all. The effort is case-sensitive. NaN needs care: it compares false with both bounds, so a
  // check that only looks for too small or too large would let it pass.
  const std::pair<ExpertPatch, std::string_view> refusals[] = {
      {patch_of([](ExpertPatch& p) {
         p.choice = "local:qwen3";
         p.max_calls = 3;
       }),
       "A model on this computer cannot be the expert. Pick a Tessivar Models model or your own endpoint."},
      {patch_of([](ExpertPatch& p) { p.choice = "custom:gone"; }),
       "This saved endpoint model no longer exists. Reload the list."},
      {patch_of([](ExpertPatch& p) { p.choice = "hosted:x"; }),
       "Unknown model choice. Use tessivar:<id> or custom:<id>."},
      {patch_of([](ExpertPatch& p) { p.effort = "HIGH"; }),
       "Unknown effort: HIGH. Use off, low, medium, high, xhigh or max."},
      {patch_of([](ExpertPatch& p) { p.max_calls = 0; }), "Calls per run must be between 1 and 50."},
      {patch_of([](ExpertPatch& p) { p.max_calls = 51; }), "Calls per run must be between 1 and 50."},
      {patch_of([](ExpertPatch& p) { p.max_credits = 500.01; }), "Credits per run must be between 0.5 and 500."},
      {patch_of([](ExpertPatch& p) { p.max_credits = 0.49; }), "Credits per run must be between 0.5 and 500."},
      {patch_of([](ExpertPatch& p) { p.max_credits = std::nan(""); }), "Credits per run must be between 0.5 and 500."},
  };
  for (const auto& [patch, message] : refusals) {
    auto merged = merge_expert_patch(current, patch, {"e1"});
    ASSERT_FALSE(merged) << message;
    EXPECT_EQ(merged.error(), message);
  }
  // Takes the upper bound of the calls and the lower bound of the credits, as both ends are
  // allowed. The spaces around the choice are trimmed before it is parsed.
  auto merged = merge_expert_patch(current, patch_of([](ExpertPatch& p) {
                                     p.choice = " custom:e1 ";
                                     p.max_calls = 50;
                                     p.max_credits = 0.5;
                                     p.offered = true;
                                   }),
                                   {"e1"});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->choice, Choice(records::ChoiceCustom{"e1"}));
  EXPECT_EQ(merged->effort, "low") << "a patch without effort keeps it";
  EXPECT_EQ(merged->max_calls, 50u);
  EXPECT_TRUE(merged->offered);
  EXPECT_FALSE(merge_expert_patch(current, patch_of([](ExpertPatch& p) { p.effort = "default"; }), {})->effort);
  // 500 is the highest amount accepted, against 500.01 above. The endpoint list may be empty
  // because the patch does not touch the choice.
  EXPECT_TRUE(merge_expert_patch(current, patch_of([](ExpertPatch& p) { p.max_credits = 500; }), {}));
}

}  // namespace
}  // namespace tessivar::active_model
