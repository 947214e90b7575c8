// The built engine's start-up on an automation folder left by an earlier
// run: open flights closed, old records pruned, an unreadable bot state kept
// aside, and nothing else written or created.
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessivar::testing {
namespace {

// Joins the record by hand in compact form, with no space after a colon, so a file the engine
// writes again can be told from the seeded one. The id and status go in unescaped and must be
// plain text. Each record carries a question, whatever its status, so the test can see it dropped
// when a flight is closed.
std::string start_flight(const std::string& id, const std::string& status, std::uint64_t queued_at) {
  return R"({"id":")" + id +
         R"(","botId":"bot","botName":"Bot","version":1,"mode":"live",)"
         R"("trigger":{"type":"manual"},"status":")" +
         status + R"(","queuedAt":)" + std::to_string(queued_at) + R"(,"question":{"text":"Go?"}})";
}

TEST(DarovoStart, EngineRepairsIndexesAndPrunesFlightFiles) {
  TempDir home;
  std::filesystem::path root = home / ".tessivar/darovo";
  // Unix time in milliseconds, the unit of queuedAt in the seeded records.
  std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  put(root / "bots/bot/plan.json", R"({"id":"bot","name":"Bot"})");
  // The repeated key makes this state unreadable to the engine, although many JSON parsers would
  // accept it and keep one value.
  put(root / "bots/bot/state.json", R"({"launched":true,"launched":true})");
  put(root / "flights/bot/f1-open.json", start_flight("f1-open", "flying", now - 1000));
  // 91 days of 86,400,000 ms are 7,862,400,000 ms, more than 32 bits hold, hence the ull. This
  // record must be missing from the listing at the end.
  put(root / "flights/bot/f2-old.json", start_flight("f2-old", "landed", now - 91ull * 86'400'000));
  put(root / "flights/bot/f3-new.json", start_flight("f3-new", "landed", now - 2000));
  // Its status is open, but the .tmp ending means that it must be neither closed nor removed.
  put(root / "flights/bot/f4-tmp.json.tmp", start_flight("f4-tmp", "flying", now));
  std::string landed = slurp(root / "flights/bot/f3-new.json");

  ScopedEnv port("TESSIVAR_ENGINE_PORT", "0");
  ScopedEnv idle("TESSIVAR_ENGINE_IDLE_SECS", "0");
  EngineRun done = run_engine({"serve"}, home.path(), kRunLimit);
  EXPECT_EQ(done.status, 0) << done.err;

  std::string repaired = slurp(root / "flights/bot/f1-open.json");
  // The space after the colon appears only in a rewritten file, so these searches cannot match the
  // seeded text.
  EXPECT_NE(repaired.find("\"status\": \"failed\""), std::string::npos) << repaired;
  EXPECT_NE(repaired.find("\"code\": \"engine_stopped\""), std::string::npos) << repaired;
  EXPECT_NE(repaired.find("\"message\": \"The Engine stopped during this flight.\""), std::string::npos);
  EXPECT_NE(repaired.find("\"endedAt\": "), std::string::npos);
  EXPECT_EQ(repaired.find("question"), std::string::npos);
  EXPECT_EQ(slurp(root / "flights/bot/f3-new.json"), landed);
  EXPECT_EQ(slurp(root / "flights/bot/f4-tmp.json.tmp"), start_flight("f4-tmp", "flying", now));
  EXPECT_EQ(slurp(root / "bots/bot/state.json.bad"), R"({"launched":true,"launched":true})");

  // Comparing the whole tree, folders included, catches an extra file as well as a missing one.
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    on_disk.insert(std::filesystem::relative(entry.path(), root).string());
  EXPECT_EQ(on_disk, (std::set<std::string>{"bots", "bots/bot", "bots/bot/plan.json", "bots/bot/state.json.bad",
                                            "flights", "flights/bot", "flights/bot/f1-open.json",
                                            "flights/bot/f3-new.json", "flights/bot/f4-tmp.json.tmp"}));
}

}  // namespace
}  // namespace tessivar::testing
