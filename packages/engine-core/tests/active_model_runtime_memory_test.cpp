#include "active_model/fit.hpp"
#include "active_model/state.hpp"
#include "base/saturating.hpp"
#include "hardware/runtime_gpus.hpp"
#include "ollama/ollama.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessivar::active_model {
namespace {

using hardware::RuntimeGpu;

constexpr std::uint64_t kGiB = 1073741824;

// Lines as the runtime writes them when it starts.
std::string gpu_line(std::string_view name, std::string_view type, std::string_view total, std::string_view available) {
  return "time=2026-12-15T10:00:00.000Z level=INFO source=types.go:131 msg=\"inference compute\" id=GPU-0 "
         "library=cuda variant=v12 compute=8.9 driver=12.4 name=CUDA0 description=\"" +
         std::string(name) + "\" libdirs=ollama,cuda_v12 type=" + std::string(type) + " total=\"" + std::string(total) +
         "\" available=\"" + std::string(available) + "\"\n";
}
const std::string kStartLine =
    "time=2026-12-15T10:00:00.000Z level=INFO source=routes.go:1200 msg=\"Listening on 127.0.0.1:48500\"\n";
const std::string kRequestLine =
    "[GIN] 2026/12/15 - 10:00:01 | 200 |   1.234ms |  127.0.0.1 | POST     \"/api/show\"\n";

TEST(GpuMemoryFrom, CountsDedicatedGpusWithATotal) {
  std::vector<RuntimeGpu> gpus = {
      {"RTX 4090", "cuda", false, 24 * kGiB, 22 * kGiB, std::nullopt},
      {"Radeon iGPU", "rocm", true, 8 * kGiB, 1 * kGiB, std::nullopt},
      {"Empty", "cuda", false, 0, 0, std::nullopt},
      // More available than total: nothing counted as in use.
      {"RTX 3060", "cuda", false, 12 * kGiB, 13 * kGiB, std::nullopt},
  };
  EXPECT_EQ(gpu_memory_from(gpus), (GpuMemory{"RTX 4090 + RTX 3060", 36 * kGiB, 2 * kGiB}));
  EXPECT_EQ(gpu_memory_from({gpus[1], gpus[2]}), std::nullopt);
  EXPECT_EQ(gpu_memory_from({}), std::nullopt);
  std::uint64_t max = saturating::kMax;
  EXPECT_EQ(gpu_memory_from({{"a", "cuda", false, max, 0, {}}, {"b", "cuda", false, max, 0, {}}}),
            (GpuMemory{"a + b", max, max}));
}

class RefreshRuntimeMemory : public ::testing::Test {
 protected:
  testing::TempHome home;
  std::unique_ptr<ModelState> state =
      load_at_start(home.path() / ".tessivar" / "engine", std::make_shared<testing::FakeCredentialStore>());

  void SetUp() override { std::filesystem::create_directories(ollama::log_path().parent_path()); }
  void write(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(ollama::log_path(), std::ios::binary | mode) << text;
  }
  void append(const std::string& text) { write(text, std::ios::app); }
  std::optional<GpuMemory> refreshed() {
    refresh_runtime_memory(*state);
    return state->runtime_memory();
  }
  // What a reading of the whole log gives.
  std::optional<GpuMemory> whole_log() { return gpu_memory_from(hardware::runtime_gpus(ollama::read_log())); }
};

TEST_F(RefreshRuntimeMemory, TwoDedicatedGpusAndAnIntegratedOne) {
  write(kStartLine + gpu_line("RTX 4090", "discrete", "24.0 GiB", "22.0 GiB") +
        gpu_line("Intel UHD", "iGPU", "16.0 GiB", "15.0 GiB") +
        gpu_line("RTX 3060", "discrete", "12.0 GiB", "11.5 GiB"));
  EXPECT_EQ(refreshed(), (GpuMemory{"RTX 4090 + RTX 3060", 36 * kGiB, 2 * kGiB + kGiB / 2}));
}

TEST_F(RefreshRuntimeMemory, MissingOrGpuLessLogKeepsTheMemory) {
  GpuMemory before{"RTX 4090", 24 * kGiB, 0};
  state->set_runtime_memory(before);
  EXPECT_EQ(refreshed(), before) << "no log";
  write("");
  EXPECT_EQ(refreshed(), before) << "empty log";
  write(kStartLine + kRequestLine);
  EXPECT_EQ(refreshed(), before) << "no GPU lines";
}

TEST_F(RefreshRuntimeMemory, OnlyIntegratedGpusMakeTheMemoryAbsent) {
  state->set_runtime_memory(GpuMemory{"RTX 4090", 24 * kGiB, 0});
  write(kStartLine + gpu_line("Intel UHD", "iGPU", "16.0 GiB", "15.0 GiB"));
  EXPECT_EQ(refreshed(), std::nullopt);
  // A later start of the runtime on a dedicated GPU brings it back.
  write(kStartLine + gpu_line("RTX 4090", "discrete", "24.0 GiB", "24.0 GiB"));
  EXPECT_EQ(refreshed(), (GpuMemory{"RTX 4090", 24 * kGiB, 0}));
}

TEST_F(RefreshRuntimeMemory, InvalidUtf8IsReplacedNotFatal) {
  write("\xff\xfe garbage \xc3\n" + gpu_line("RTX \xe2\x82 4090", "discrete", "8 GiB", "4 GiB"));
  std::optional<GpuMemory> memory = refreshed();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->gpu, "RTX \xef\xbf\xbd 4090");
  EXPECT_EQ(memory->total, 8 * kGiB);
}

// A long-running runtime writes a line per request; its GPU lines sit at the
// top. Growth is read from where the last scan stopped, and the result
// always equals a reading of the whole file.
TEST_F(RefreshRuntimeMemory, BigLogIsReadFromTheLastScanOn) {
  std::string filler;
  // About 2.6 MB: more than two of the scan's 1 MiB read blocks, so lines
  // cross block ends and the unfinished line carries over.
  for (int i = 0; i < 30000; ++i) filler += kRequestLine;
  write(kStartLine + gpu_line("RTX 4090", "discrete", "24.0 GiB", "20.0 GiB") + filler);
  EXPECT_EQ(refreshed(), (GpuMemory{"RTX 4090", 24 * kGiB, 4 * kGiB}));

  // An unfinished GPU line counts at once and is not counted twice once
  // its line end arrives.
  std::string late = gpu_line("RTX 3060", "discrete", "12.0 GiB", "12.0 GiB");
  append(late.substr(0, late.size() - 1));
  EXPECT_EQ(refreshed(), whole_log());
  EXPECT_EQ(state->runtime_memory()->gpu, "RTX 4090 + RTX 3060");
  append("\n" + kRequestLine);
  EXPECT_EQ(refreshed(), whole_log());
  EXPECT_EQ(state->runtime_memory()->total, 36 * kGiB);

  // Emptied and written again by a new runtime start, even when it is now
  // longer than before: read from the beginning.
  write(std::string("time=2026-12-15T11:00:00.000Z level=INFO msg=\"server config\"\n") +
        gpu_line("RTX 5090", "discrete", "32.0 GiB", "30.0 GiB") + filler + filler);
  EXPECT_EQ(refreshed(), (GpuMemory{"RTX 5090", 32 * kGiB, 2 * kGiB}));
}

// While the log's size and time stay the same, the last result is reused
// without reading the file; the already-read part is not read again when
// it grows. Shown by changing bytes behind the scan's back.
TEST_F(RefreshRuntimeMemory, UnchangedLogIsNotReadAgain) {
  std::string line = gpu_line("RTX 4090", "discrete", "24.0 GiB", "20.0 GiB");
  std::string filler(4096, 'x');
  write(kStartLine + filler + "\n" + line + kRequestLine);
  ASSERT_EQ(refreshed(), (GpuMemory{"RTX 4090", 24 * kGiB, 4 * kGiB}));
  auto time = std::filesystem::last_write_time(ollama::log_path());

  // Same size, same time, GPU line blanked: the old result stands.
  write(kStartLine + filler + "\n" + std::string(line.size() - 1, ' ') + "\n" + kRequestLine);
  std::filesystem::last_write_time(ollama::log_path(), time);
  EXPECT_EQ(refreshed(), (GpuMemory{"RTX 4090", 24 * kGiB, 4 * kGiB}));
  // Grown: only the new part is read.
  append(kRequestLine);
  EXPECT_EQ(refreshed(), (GpuMemory{"RTX 4090", 24 * kGiB, 4 * kGiB}));
}

}  // namespace
}  // namespace tessivar::active_model
