// The module table as the test engine walks it: the modules' tasks run
// there only when a test asks, as serve starts them.
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;

// The catalog refresh of a build without a catalog key says so at once and
// ends: the quickest task to see run.
constexpr std::string_view kNoKeyLine = "model catalog: this build has no catalog key; using the built-in catalog";

std::string engine_log(const TestEngine& engine) {
  std::filesystem::path file = engine.home() / ".tessivar" / "engine" / "logs" / "engine.log";
  return std::filesystem::exists(file) ? slurp(file) : std::string();
}

TEST(ModuleTable, TestEngineStartsTheTasksOnlyWhenAsked) {
  {
    TestEngine engine(TestEngineOptions{.start_tasks = true});
    for (int i = 0; i < 500 && engine_log(engine).find(kNoKeyLine) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(engine_log(engine).find(kNoKeyLine), std::string::npos);
  }
  TestEngine engine;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(engine_log(engine).find(kNoKeyLine), std::string::npos);
}

}  // namespace
}  // namespace tessivar::testing
