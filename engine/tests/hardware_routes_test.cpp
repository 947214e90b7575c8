// GET /engine/v1/hardware and the live sources of GET /engine/v1/gpu, with
// the runtime's log written by the test and a fake nvidia-smi first on PATH.
#include "api/app_state.hpp"
#include "json/value.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessivar::testing {
namespace {

using Json = nlohmann::json;

// Builds one line of the runtime's GPU report. The sizes are fixed: 24.0 GiB is 25769803776 bytes
// and 22.5 GiB is 24159191040, the figures the tests expect.
std::string gpu_line(const std::string& library, const std::string& name, const std::string& gpu_type = "discrete") {
  return "time=2026-01-01T00:00:00.000Z level=INFO source=types.go:42 msg=\"inference compute\" id=0 library=" +
         library + " name=\"" + name + "\" type=" + gpu_type + " total=\"24.0 GiB\" available=\"22.5 GiB\"\n";
}

class HardwareRoutes : public ::testing::Test {
 protected:
  // Replaces the whole log, so a second call in one test leaves nothing of the first.
  void write_log(const std::string& text) {
    std::filesystem::create_directories(paths::logs_dir());
    std::ofstream(ollama::log_path()) << text;
  }
  // A fake nvidia-smi that notes each run and prints `rows`.
  void fake_tool(const std::string& rows) {
    // `rows` becomes printf's format inside single quotes: a line end is passed as backslash and
    // n, and a percent sign or a single quote would break the script.
    auto tool = bin.path() / "nvidia-smi";
    std::ofstream(tool) << "#!/bin/sh\necho run >> '" << runs().string() << "'\nprintf '" << rows << "'\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  // Created by the fake's first run, so its absence proves that the tool was not started.
  std::filesystem::path runs() const { return bin.path() / "runs"; }
  Json get(const std::string& target) {
    HttpReply r = engine.get(target, secret);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return v ? *v : Json();
  }

  TempDir bin;
  // The fake's directory comes first and so hides any real nvidia-smi. Declared ahead of the
  // engine, so the engine is built with this PATH.
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  TestEngine engine;
  std::string secret = engine.add_client("quodex");
};

TEST_F(HardwareRoutes, CudaGpusGetLiveFreeMemoryByExactName) {
  // The second card differs from the tool's row only in the case of its name, and the third is not
  // a CUDA card; both must go without a live figure.
  write_log(gpu_line("cuda", "GPU A") + gpu_line("CUDA", "gpu a") + gpu_line("vulkan", "Intel", "iGPU"));
  fake_tool("GPU A, 24564, 1201\\n");
  Json body = get("/engine/v1/hardware");
  ASSERT_EQ(body["gpus"].size(), 3u);
  // The live figure is total less used from the tool's row: 24564 - 1201 = 23363 MiB, or
  // 24497881088 bytes. "available" still comes from the log.
  EXPECT_EQ(body["gpus"][0], (Json{{"available", 24159191040u},
                                   {"integrated", false},
                                   {"library", "cuda"},
                                   {"liveAvailable", 24'497'881'088u},
                                   {"name", "GPU A"},
                                   {"total", 25769803776u}}));
  EXPECT_TRUE(body["gpus"][1]["liveAvailable"].is_null());  // differs only in case
  EXPECT_TRUE(body["gpus"][2]["integrated"]);
  EXPECT_TRUE(body["gpus"][2]["liveAvailable"].is_null());
  EXPECT_GT(body["ramTotal"].get<std::uint64_t>(), 0u);
  EXPECT_LE(body["ramAvailable"].get<std::uint64_t>(), body["ramTotal"].get<std::uint64_t>());
}

TEST_F(HardwareRoutes, WithoutCudaTheToolIsNeverRun) {
  // The first card bears the very name in the tool's row, so a null live figure is due to its
  // library and not to a failed match.
  write_log(gpu_line("vulkan", "GPU A") + gpu_line("rocm", "GPU B"));
  fake_tool("GPU A, 24564, 1201\\n");
  Json body = get("/engine/v1/hardware");
  ASSERT_EQ(body["gpus"].size(), 2u);
  EXPECT_TRUE(body["gpus"][0]["liveAvailable"].is_null());
  EXPECT_FALSE(std::filesystem::exists(runs()));

  // With no cards in the log the list is empty but present, and the memory figures are still
  // given.
  write_log("");
  body = get("/engine/v1/hardware");
  EXPECT_EQ(body["gpus"], Json::array());
  EXPECT_TRUE(body.contains("ramTotal"));
}

TEST_F(HardwareRoutes, GpuStatusTakesTheToolsRowsFirst) {
  write_log(gpu_line("cuda", "GPU A"));
  fake_tool("GPU A, 24564, 1201\\n");
  Json body = get("/engine/v1/gpu");
  // The tool's 24564 MiB is a little less than the log's 24.0 GiB, which is 24576 MiB, so the
  // total shows which source was used.
  EXPECT_EQ(
      body["vram"],
      (Json::array({{{"live", true}, {"name", "GPU A"}, {"total", 24564ull * 1048576}, {"used", 1201ull * 1048576}}})));
  EXPECT_EQ(body["scheduler"]["queue"], Json::array());
  EXPECT_EQ(body.size(), 2u);
}

}  // namespace
}  // namespace tessivar::testing
