/*
 * Checks the arithmetic that decides how long a context fits on a GPU, and the settings a model
 * ends up with. Memory need and memory limit are tested first, then the choice of a rung on the
 * ladder from 4096 to 262144, where each rung doubles the last. The option rows and the allowed
 * length build on that choice. The fixture at the end stores facts, GPU memory and saved settings
 * in a model state and reads back the effective context length.
 */
#include "active_model/fit.hpp"
#include "active_model/state.hpp"
#include "base/saturating.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tessivar::active_model {
namespace {

// An 8B model with grouped-query attention: 32 layers x 8 KV heads x
// (128 + 128) x 2 bytes per token, 5 GB of weights.
constexpr KvLayout kLlama{131072, 0, 0};
constexpr std::uint64_t kWeights = 5'000'000'000;
constexpr std::uint64_t k8GiB = 8589934592;
constexpr std::uint64_t k24GiB = 25769803776;
using saturating::kMax;

// The second number is memory held by other programs. It is added to a model's need when that is
// compared with the limit, and leaves the limit itself unchanged.
GpuMemory memory(std::uint64_t total, std::uint64_t other = 0) { return GpuMemory{"GPU", total, other}; }

// Pins the formula to the byte. For the first row, 131072 x 4096 x 1.2 is 644245094.4, cut to
// 644245094; adding 5000000000, 536870912 and 16777216 gives 6197893222.
TEST(ContextFit, MemoryNeedAgainstHandComputedValues) {
  struct Case {
    KvLayout layout;
    std::uint64_t weights;
    std::uint32_t context;
    std::uint64_t need;
  } cases[] = {
      // weights + trunc(full x c x 1.2) + 512 MiB + 4096 x c
      {kLlama, kWeights, 4096, 6197893222},
      {kLlama, kWeights, 16384, 8180960153},
      {kLlama, kWeights, 262144, 47842298777},
      // The sliding-window part stops growing at swaCells and takes no factor.
      {{20480, 118784, 2048}, 0, 4096, 897581056},
      {{20480, 118784, 2048}, 0, 262144, 8296333312},
      {{0, 0, 0}, 0, 4096, 553648128},
      // Huge values stick at the top instead of wrapping to something small.
      {{kMax / 2, 0, 0}, 0, 4096, kMax},
      {{0, kMax, kMax}, 0, 4096, kMax},
      {kLlama, kMax, 4096, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(memory_need(c.layout, c.weights, c.context), c.need) << c.context << " " << c.layout.full_per_token;
}

TEST(ContextFit, LimitIsNinetyPercentTruncated) {
  EXPECT_EQ(memory_limit(memory(k8GiB)), 7730941132u);
  EXPECT_EQ(memory_limit(memory(10'000'000'000)), 9'000'000'000u);
  EXPECT_EQ(memory_limit(memory(0)), 0u);
  // Guards against overflow inside the 90 percent step. A plain kMax x 9 would wrap to kMax - 8,
  // and a tenth of that is only about kMax / 10, far below this bound.
  EXPECT_GT(memory_limit(memory(kMax)), kMax / 10 * 8);
}

TEST(ContextFit, SmallGpuFitsTwoRungsAndAllowsTwoMore) {
  // limit 7730941132: 8192 needs 6858915532, 16384 needs 8180960153.
  EXPECT_EQ(fit_context(kLlama, kWeights, memory(k8GiB)), 8192u);
  // Other programs now hold 300 MiB, which still leaves 8192 as the longest length that fits:
  // 6858915532 + 314572800 is 7173488332, under the limit.
  std::vector<ContextOption> rows = context_options(kLlama, kWeights, memory(k8GiB, 314572800), std::nullopt);
  // Columns are length, need, percent of total memory, allowed and risky. Percent is rounded to
  // the nearest whole number: 7173488332 of 8589934592 is 83.5, shown as 84. The 16384 row is
  // risky at 99 percent because the limit is 90 percent, not the whole card. Rows more than two
  // rungs above the fit are neither allowed nor risky.
  std::vector<ContextOption> expected = {
      {4096, 6197893222, 76, true, false},      {8192, 6858915532, 84, true, false},
      {16384, 8180960153, 99, false, true},     {32768, 10825049395, 130, false, true},
      {65536, 16113227878, 191, false, false},  {131072, 26689584844, 314, false, false},
      {262144, 47842298777, 561, false, false},
  };
  // 300 MiB held by other programs: percent counts them, need does not.
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(allowed_context(8192, std::nullopt), 32768u);
}

TEST(ContextFit, LargeGpu) {
  // 24 GiB, limit 23192823398: 65536 needs 16113227878, 131072 26689584844.
  EXPECT_EQ(fit_context(kLlama, kWeights, memory(k24GiB)), 65536u);
  std::vector<ContextOption> rows = context_options(kLlama, kWeights, memory(k24GiB), std::nullopt);
  // Ends the test on a wrong count, since the rows below are read by index.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], (ContextOption{4096, 6197893222, 24, true, false}));
  EXPECT_EQ(rows[4], (ContextOption{65536, 16113227878, 63, true, false}));
  EXPECT_EQ(rows[5], (ContextOption{131072, 26689584844, 104, false, true}));
  EXPECT_EQ(rows[6], (ContextOption{262144, 47842298777, 186, false, true}));

  // Everything fits on a very large card.
  GpuMemory huge = memory(80 * 1073741824ull);
  EXPECT_EQ(fit_context(kLlama, kWeights, huge), 262144u);
  // Two rungs above the top would leave the ladder, so the result stays at its last rung.
  EXPECT_EQ(allowed_context(262144, std::nullopt), 262144u);
  for (const ContextOption& row : context_options(kLlama, kWeights, huge, std::nullopt))
    EXPECT_TRUE(row.allowed && !row.risky) << row.context_length;
}

// Pins the comparison as "at most the limit". One more byte in use drops the fit a whole rung, to
// 4096.
TEST(ContextFit, EqualityFitsAndOneByteMoreDoesNot) {
  // needTotal(8192) = 6858915532 + 872025600 = the limit exactly.
  EXPECT_EQ(fit_context(kLlama, kWeights, memory(k8GiB, 872025600)), 8192u);
  EXPECT_EQ(fit_context(kLlama, kWeights, memory(k8GiB, 872025601)), 4096u);
}

TEST(ContextFit, NothingFits) {
  GpuMemory small = memory(4'000'000'000);
  // 4096 is also the floor returned when nothing fits, here with a limit of 3600000000 against a
  // need of 6197893222. The result alone therefore does not prove a fit; the allowed flag of the
  // first row does.
  EXPECT_EQ(fit_context(kLlama, kWeights, small), 4096u);
  EXPECT_EQ(allowed_context(4096, std::nullopt), 16384u);
  std::vector<ContextOption> rows = context_options(kLlama, kWeights, small, std::nullopt);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_FALSE(rows[0].allowed);
  EXPECT_FALSE(rows[0].risky);
  EXPECT_TRUE(rows[1].risky);
  EXPECT_TRUE(rows[2].risky);
  EXPECT_FALSE(rows[3].risky);

  // Values that would wrap past 2^64 never come back as "fits".
  for (GpuMemory m : {memory(kMax, kMax), memory(kMax, 1), memory(0)})
    for (const ContextOption& row : context_options({kMax, kMax, kMax}, kMax, m, std::nullopt)) {
      // With one byte in use elsewhere, kMax + 1 would wrap to 0 and pass under the limit, so the
      // sum has to saturate.
      EXPECT_FALSE(row.allowed) << row.context_length;
      EXPECT_EQ(row.need, kMax);
    }
  // A total of zero cannot be divided by; the percentage goes to the maximum instead.
  EXPECT_EQ(context_options(kLlama, kMax, memory(0), std::nullopt)[0].percent, kMax);
}

// The allowed length is two rungs above the fit, cut to the highest rung within the model's
// maximum, but never below the fit. A fit of 16384 reaches 65536, and a maximum of 40960 brings
// that down to 32768. A fit of 65536 with a maximum of 8192 stays 65536, so this function alone
// does not enforce the maximum.
TEST(ContextFit, AllowedContext) {
  struct Case {
    std::uint32_t fit;
    std::optional<std::uint32_t> max_context;
    std::uint32_t allowed;
  } cases[] = {
      {16384, std::nullopt, 65536},
      {131072, std::nullopt, 262144},
      {262144, std::nullopt, 262144},
      {16384, 40960, 32768},
      {65536, 8192, 65536},
      {4096, std::nullopt, 16384},
      {4096, 2048, 4096},
      {8192, 4096, 8192},
      {4096, 4096, 4096},
      {4096, 8192, 8192},
      {32768, 262144, 131072},
      {8192, 131072, 32768},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allowed_context(c.fit, c.max_context), c.allowed) << c.fit << " " << c.max_context.value_or(0);
}

TEST(ContextFit, OptionsStopAtTheModelsMaximum) {
  // limit 9e9: 16384 needs 8180960153, 32768 10825049395.
  GpuMemory ten_gb = memory(10'000'000'000);
  ASSERT_EQ(fit_context(kLlama, kWeights, ten_gb), 16384u);
  std::vector<ContextOption> rows = context_options(kLlama, kWeights, ten_gb, 40960);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back().context_length, 32768u);
  EXPECT_TRUE(rows.back().risky);
  EXPECT_TRUE(rows[2].allowed);

  // The lowest rung, 4096, is already above this maximum, so no row is left. A maximum equal to a
  // rung keeps that rung, as the next check shows.
  EXPECT_TRUE(context_options(kLlama, kWeights, ten_gb, 2048).empty());
  EXPECT_EQ(context_options(kLlama, kWeights, ten_gb, 4096).size(), 1u);
}

// Gives each test a fresh state in its own folder, so nothing saved in one test reaches another.
class EffectiveSettings : public ::testing::Test {
 protected:
  // Declared before the state because members are built in order and destroyed in reverse: the
  // folder must exist when the state loads and outlive it.
  testing::TempDir dir;
  std::unique_ptr<ModelState> state = load_at_start(dir.path(), std::make_shared<testing::FakeCredentialStore>());

  void save(const std::string& model, ModelSettings settings) {
    Change change(*state);
    change.record().settings[model] = settings;
    change.commit();
  }
  // Starts from an empty Info each time, so a later call for the same model replaces the earlier
  // facts, including its maximum.
  void facts(const std::string& model, std::optional<std::uint32_t> max_context, bool with_layout = true) {
    Info info;
    info.max_context = max_context;
    if (with_layout) {
      info.layout = kLlama;
      info.weights = kWeights;
    }
    state->set_info(model, info);
  }
  std::uint32_t context(const std::string& model) { return model_settings(*state, model).context_length; }
};

// Adds one limit at a time to the default of 32768. The model's maximum cuts even without a
// layout, while the memory cut needs layout, weights and GPU memory together.
TEST_F(EffectiveSettings, UnsavedModelGets32768CutByMaximumAndMemory) {
  EXPECT_EQ(context("m"), 32768u);
  EXPECT_EQ(model_settings(*state, "m"), (ModelSettings{32768, false, false, false, std::nullopt}));
  facts("m", 16384, false);
  EXPECT_EQ(context("m"), 16384u);
  facts("m", std::nullopt);
  EXPECT_EQ(context("m"), 32768u) << "no memory known: no cut";
  state->set_runtime_memory(memory(k8GiB));
  EXPECT_EQ(fit_for_model(*state, "m"), 8192u);
  EXPECT_EQ(context("m"), 8192u);
  EXPECT_EQ(fit_for_model(*state, "m:latest"), std::nullopt) << "names are exact";
}

// With the third flag set, a saved 131072 is cut to the allowed 32768; with the flags clear it is
// cut to the fit, 8192. The other saved values pass through unchanged.
TEST_F(EffectiveSettings, OverLimitCutsAtTheAllowedLength) {
  state->set_runtime_memory(memory(k8GiB));  // fit 8192, allowed 32768
  facts("m", std::nullopt);
  save("m", {131072, true, true, true, 262144});
  EXPECT_EQ(model_settings(*state, "m"), (ModelSettings{32768, true, true, true, 262144}));
  save("m", {131072, false, false, false, std::nullopt});
  EXPECT_EQ(context("m"), 8192u);
  save("m", {4096, false, false, true, std::nullopt});
  EXPECT_EQ(context("m"), 4096u) << "a saved length below the fit stays";
}

TEST_F(EffectiveSettings, MaximumBelowTheLadder) {
  state->set_runtime_memory(memory(k24GiB));
  facts("tiny", 2048);
  save("tiny", {32768, false, false, true, std::nullopt});
  // The maximum cuts the final length directly, so the result can be a number that is not on the
  // ladder.
  EXPECT_EQ(context("tiny"), 2048u);
}

TEST_F(EffectiveSettings, NoFitWithoutLayoutOrWeights) {
  state->set_runtime_memory(memory(4'000'000'000));
  Info info;
  info.layout = kLlama;
  state->set_info("m", info);
  // Absent weights are not taken as zero. Zero weights would give a fit of 16384 here, needing
  // 3180960153 of 3600000000, and the default below would be cut.
  EXPECT_EQ(fit_for_model(*state, "m"), std::nullopt);
  EXPECT_EQ(context("m"), 32768u);
}

}  // namespace
}  // namespace tessivar::active_model
