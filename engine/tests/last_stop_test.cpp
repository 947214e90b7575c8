// The record of the last run's stop: only a run that stopped cleanly, and
// is still the one the record names, lets the next start skip its scans.
#include "main/last_stop.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tessivar::testing {
namespace {

TEST(LastStop, OnlyACleanStopOfTheRunRecordedCounts) {
  TempDir dir;
  const auto file = dir.path() / main::last_stop::kFile;
  EXPECT_FALSE(main::last_stop::was_clean(file)) << "a first start";

  main::last_stop::record_running(file, "run-a");
  EXPECT_FALSE(main::last_stop::was_clean(file)) << "killed while running";
  main::last_stop::record_clean(file, "run-a");
  EXPECT_TRUE(main::last_stop::was_clean(file));

  // Two engines on one folder: the one that stops cleanly vouches only for itself.
  main::last_stop::record_running(file, "run-b");
  main::last_stop::record_clean(file, "run-a");
  EXPECT_FALSE(main::last_stop::was_clean(file));

  for (const char* broken : {"", "{", "{\"run\":\"run-b\",\"clean\":\"yes\"}", "[true]"}) {
    std::ofstream(file) << broken;
    EXPECT_FALSE(main::last_stop::was_clean(file)) << broken;
    main::last_stop::record_clean(file, "run-b");
    EXPECT_FALSE(main::last_stop::was_clean(file)) << broken;
  }
}

}  // namespace
}  // namespace tessivar::testing
