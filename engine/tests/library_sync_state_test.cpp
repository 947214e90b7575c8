/*
 * Checks what load_at_start makes of a settings file: each test gives it a temporary directory,
 * with or without a file inside, and compares a copy of the record it returns. A file counts as a
 * whole or not at all, so one bad part leaves the record at its defaults.
 */
#include "library_sync/state.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessivar::library_sync {
namespace {

using testing::put;
using testing::TempDir;

struct SettingsCase {
  const char* name;
  std::string file;
  bool enabled;
  std::set<std::string> excluded;
};

TEST(LibrarySyncLoad, ReadsTheSettingsFileOrFallsBackWhole) {
  const SettingsCase cases[] = {
      {"excluded without enabled", R"({"excluded": ["b", "a", "b"]})", false, {}},
      {"enabled with repeats", R"({"enabled": true, "excluded": ["b", "a", "b"]})", true, {"a", "b"}},
      {"enabled alone", R"({"enabled": true})", true, {}},
      {"array form", R"([true, ["x"]])", true, {"x"}},
      {"unknown key", R"({"enabled": true, "other": 1, "excluded": ["x"]})", true, {"x"}},
      {"enabled twice", R"({"enabled": true, "enabled": true})", false, {}},
      {"wrong type", R"({"enabled": true, "excluded": "x"})", false, {}},
      {"trailing text", R"({"enabled": true} x)", false, {}},
      {"not UTF-8 in a skipped key", "{\"enabled\": true, \"x\": \"\xff\"}", false, {}},
      {"byte order of ids",
       R"({"enabled": true, "excluded": ["b", "B", "\u00e9", "a"]})",
       true,
       {"B", "a", "b", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir / kSettingsFile, c.file);
    const BackupRecord r = load_at_start(dir.path())->copy();
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.excluded, c.excluded);
    EXPECT_EQ(r.state, "");
  }
}

TEST(LibrarySyncLoad, MissingFileGivesABackupThatKnowsNothing) {
  TempDir dir;
  const BackupRecord r = load_at_start(dir.path())->copy();
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.state, "");
  EXPECT_TRUE(r.excluded.empty());
  EXPECT_FALSE(r.plan || r.current || r.message || r.last_sync_at);
  EXPECT_EQ(r.used_bytes + r.limit_bytes + r.max_object_bytes + r.backed_up + r.waiting + r.failed, 0u);
  EXPECT_TRUE(r.kinds.empty() && r.object_ids.empty() && r.failures.empty());
}

}  // namespace
}  // namespace tessivar::library_sync
