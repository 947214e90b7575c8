/*
 * Checks how the engine finds the local runtime and reads what it leaves behind: its loopback
 * address, the error text in its answers, its log and its program file. Nothing here starts the
 * program; the cases put small files into temp folders and look at what the lookups return. The
 * scoped environment, home and folder objects must be created before the calls that depend on
 * them.
 */
#include "ollama/ollama.hpp"

#include "paths/paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessivar::ollama {
namespace {

// The tests that serve the runtime's double move it to a free port; without
// the hook it is the fixed one.
TEST(OllamaTest, BaseUrlIsTheFixedPortWithNoTrailingSlash) {
  testing::ScopedEnv built_in("TESSIVAR_TEST_PORT_RUNTIME", nullptr);
  EXPECT_EQ(port(), 48500);
  EXPECT_EQ(base_url(), "http://127.0.0.1:48500");
}

// Only a complete JSON object with a text member "error" gives a text. An empty text still counts
// as one, unlike nullopt.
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
  // The byte FF is not valid UTF-8, so it is read as the replacement character U+FFFD, whose three
  // bytes are EF BF BD.
  EXPECT_EQ(read_log(), "gpu \xEF\xBF\xBD line\n");
}

}  // namespace
}  // namespace tessivar::ollama

namespace tessivar::ollama {
namespace {

// Which of the two places counts, by what lies in each.
TEST(OllamaTest, ExePathPrefersTheFolderThenBinAndOnlyFiles) {
  // Folder is there because a directory named ollama must not pass for the program: with one at
  // the top, the lookup goes on to bin.
  enum class Entry { None, File, Folder };
  const struct {
    Entry top, bin;
    const char* found;  // relative to the folder; nullptr: none
  } cases[] = {
      {Entry::File, Entry::File, "ollama"},       {Entry::None, Entry::File, "bin/ollama"},
      {Entry::Folder, Entry::File, "bin/ollama"}, {Entry::File, Entry::None, "ollama"},
      {Entry::Folder, Entry::Folder, nullptr},    {Entry::None, Entry::None, nullptr},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto make = [](const std::filesystem::path& p, Entry e) {
      if (e == Entry::File) testing::put(p, "#!/bin/sh\n");
      if (e == Entry::Folder) std::filesystem::create_directories(p);
    };
    make(dir.path() / "ollama", c.top);
    make(dir.path() / "bin" / "ollama", c.bin);
    auto found = exe_path(dir.path());
    if (c.found == nullptr) {
      // The found path is streamed only when the check fails, which is just when there is a path
      // to read.
      EXPECT_FALSE(found) << *found;
      continue;
    }
    EXPECT_EQ(found, dir.path() / c.found);
  }
}

TEST(OllamaTest, InstalledMeansTheProgramInTheVersionedFolder) {
  testing::TempHome home;
  EXPECT_EQ(runtime_folder(), paths::runtime_dir() / "ollama-v0.35.1");
  // A copy directly in the runtime folder does not count, so a new version in the folder's name
  // makes an earlier install count as absent.
  testing::put(paths::runtime_dir() / "ollama", "an older layout's copy");
  EXPECT_FALSE(is_installed());
  // An empty file is enough, so the check does not look at the content.
  testing::put(runtime_folder() / "bin" / "ollama", "");
  EXPECT_TRUE(is_installed());
}

}  // namespace
}  // namespace tessivar::ollama
