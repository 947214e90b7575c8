/*
 * Checks how a model name becomes a session model name, which runtime answers count as a failed
 * load, and the two recovery steps that follow such failures. disable_draft and
 * revert_to_safe_context both edit the settings of the active model, save them, and drop the marks
 * that say the runtime model is prepared. Both return true only when they changed something. The
 * tests therefore set the marks with mark_prepared() before a call and look afterwards at the
 * return value, the record, the file and the marks.
 */
#include "active_model/fit.hpp"
#include "active_model/runtime_model.hpp"
#include "active_model/state.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tessivar::active_model {
namespace {

using testing::slurp;

TEST(SessionModelName, Table) {
  // Letters are lowered, and dot, underscore and dash stay. Other characters become one dash each,
  // and dashes at either end are dropped. Inner dashes are not merged, so a::b gives a--b, while a
  // name made only of colons leaves just the prefix.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Qwen3:8B", "tessivar/s-qwen3-8b"},
      {"hf.co/Org/Model_X:Q4_K_M", "tessivar/s-hf.co-org-model_x-q4_k_m"},
      {"--a--", "tessivar/s-a"},
      {":::", "tessivar/s-"},
      {"", "tessivar/s-"},
      {"a::b", "tessivar/s-a--b"},
      // One dash per character, however many bytes it takes.
      {"caf\xC3\xA9x", "tessivar/s-caf-x"},
      {"\xF0\x9F\x98\x80"
       "a\xE2\x82\xAC"
       "b",
       "tessivar/s-a-b"},
  };
  for (auto [model, name] : cases) EXPECT_EQ(session_model_name(model), name) << model;
}

TEST(IsLoadFailure, Table) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    bool failure;
  };
  // Both the status and the text count. A load error under status 200 is no failure, and neither
  // is a 500 that only reports too little memory. A match may sit anywhere in the body, also
  // inside JSON.
  const Case cases[] = {
      {499, "out of memory", false},
      {500, "Out of memory", false},
      {503, "the llama-server exited early", true},
      {500, R"({"error":"error loading model: bad file"})", true},
      {500, "failed to load", true},
      {502, "runner process has terminated: exit status 2", true},
      {500, "cudaMalloc: unable to allocate 2 GiB", true},
      {500, "model requires more system memory", false},
      {500, "", false},
      {200, "error loading model", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_load_failure(c.status, c.body), c.failure) << c.status << " " << c.body;
}

struct RecoveryFixture : ::testing::Test {
  testing::TempHome home;  // the runtime log is looked for under HOME
  testing::TempDir dir;
  std::unique_ptr<ModelState> state = load_at_start(dir.path(), std::make_shared<testing::FakeCredentialStore>());

  void set_active(std::string model, std::optional<ModelSettings> settings) {
    Change change(*state);
    change.record().active = model;
    // Without settings the record is left with no new entry for the model, which is the case of a
    // model the user never configured.
    if (settings) change.record().settings[model] = *settings;
    change.commit();
  }
  ModelSettings saved(const std::string& model) {
    // at() throws when the model has no entry, so a missing entry fails the test instead of
    // reading as defaults.
    return state->read([&](const Saved& s) { return s.settings.at(model); });
  }
  void mark_prepared() {
    state->runtime_model_ready = true;
    state->add_verified_local("tessivar/active");
  }
  // Both marks must be gone; one left standing would let the old runtime model pass as prepared.
  bool cleared() { return !state->runtime_model_ready && !is_verified_local(*state, "tessivar/active"); }

  // A machine on which 32768 is the safe length: no cache, no weights, so
  // the need is the fixed overhead and 4096 bytes a token.
  void machine_fits_32768(const std::string& model) {
    state->set_info(model, Info{false, std::nullopt, KvLayout{0, 0, 0}, 0});
    // The limit is 0.9 x 800000000 = 720000000. 32768 tokens need 536870912 + 134217728 =
    // 671088640 and fit; 65536 would need 805306368.
    state->set_runtime_memory(GpuMemory{"GPU", 800000000, 0});
  }
};

TEST_F(RecoveryFixture, DisableDraftOnceThenNothingToChange) {
  EXPECT_FALSE(disable_draft(*state));  // no active model

  set_active("qwen3:8b", std::nullopt);
  mark_prepared();
  EXPECT_TRUE(disable_draft(*state));
  // The model had no entry, so one is made with the default length and only the draft switched
  // off.
  EXPECT_EQ(saved("qwen3:8b"), (ModelSettings{kUnsavedContext, false, true, false, std::nullopt}));
  EXPECT_TRUE(cleared());
  EXPECT_NE(slurp(dir / "llm.json").find("\"noDraft\": true"), std::string::npos);

  // Marked again so that the second call can show that it leaves the marks alone when the draft is
  // already off.
  mark_prepared();
  EXPECT_FALSE(disable_draft(*state));
  EXPECT_TRUE(state->runtime_model_ready);
}

TEST_F(RecoveryFixture, DisableDraftKeepsTheOtherSettings) {
  set_active("m", ModelSettings{65536, true, false, true, 8192});
  EXPECT_TRUE(disable_draft(*state));
  EXPECT_EQ(saved("m"), (ModelSettings{65536, true, true, true, 8192}));
}

TEST_F(RecoveryFixture, RevertGoesBackToTheSafeLength) {
  set_active("m", ModelSettings{131072, true, true, true, std::nullopt});
  machine_fits_32768("m");
  ASSERT_EQ(fit_for_model(*state, "m"), 32768u);
  ASSERT_EQ(model_settings(*state, "m").context_length, 131072u);
  mark_prepared();

  EXPECT_TRUE(revert_to_safe_context(*state));
  // The old length moves to the last member, and the over-limit flag goes off with it. Thinking
  // and the draft setting stay.
  EXPECT_EQ(saved("m"), (ModelSettings{32768, true, true, false, 131072}));
  EXPECT_TRUE(cleared());
  EXPECT_NE(slurp(dir / "llm.json").find("\"revertedFrom\": 131072"), std::string::npos);
  // overLimit is off now: nothing more to revert.
  EXPECT_FALSE(revert_to_safe_context(*state));
}

TEST_F(RecoveryFixture, RevertWithNothingToDoChangesNothing) {
  EXPECT_FALSE(revert_to_safe_context(*state));  // no active model

  set_active("m", ModelSettings{131072, false, false, false, std::nullopt});
  machine_fits_32768("m");
  mark_prepared();
  EXPECT_FALSE(revert_to_safe_context(*state));  // the user never went over the limit

  set_active("m", ModelSettings{131072, false, false, true, std::nullopt});
  state->set_runtime_memory(std::nullopt);  // graphics memory never read: no safe length
  // Read after set_active has saved, so the comparison below covers the revert alone.
  std::string before = slurp(dir / "llm.json");
  EXPECT_FALSE(revert_to_safe_context(*state));
  EXPECT_EQ(saved("m").context_length, 131072u);
  EXPECT_EQ(slurp(dir / "llm.json"), before);
  // The marks were set once, before the first refusal, and have lasted through both refusals and
  // the commit between them.
  EXPECT_TRUE(state->runtime_model_ready);
}

}  // namespace
}  // namespace tessivar::active_model
