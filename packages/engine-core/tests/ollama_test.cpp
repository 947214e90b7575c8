#include "ollama/ollama.hpp"

#include "paths/paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessivar::ollama {
namespace {

TEST(OllamaTest, BaseUrlHasNoTrailingSlash) {
  testing::ScopedEnv built_in("TESSIVAR_TEST_PORT_RUNTIME", nullptr);
  EXPECT_EQ(base_url(), "http://127.0.0.1:48500");
}

TEST(OllamaTest, ErrorTextTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"error":"model \"x\" not found"})", "model \"x\" not found"},
      {R"( {"status":"x","error":""} )", ""},
      {R"({"error":{"message":"nested"}})", std::nullopt},
      {R"({"error":500})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"(["error","text"])", std::nullopt},
      {R"("error")", std::nullopt},
      {R"({"message":"no error member"})", std::nullopt},
      {"llama-server exited: out of memory", std::nullopt},
      {R"({"error":"cut off)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(error_text(body), text) << body;
}

TEST(OllamaTest, LogLiesInTheEngineLogsAndReadsAsText) {
  testing::TempHome home;
  EXPECT_EQ(log_path(), paths::logs_dir() / "ollama.log");
  EXPECT_EQ(read_log(), "");  // missing file
  testing::put(log_path(), std::string("gpu \xff line\n"));
  EXPECT_EQ(read_log(), "gpu \xEF\xBF\xBD line\n");
}

}  // namespace
}  // namespace tessivar::ollama
