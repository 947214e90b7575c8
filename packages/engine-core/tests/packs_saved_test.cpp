// packs.json through the pack manager (reading what is there, the written
// bytes, a broken file set aside, writers that run at once) and the
// manager's install slot: progress events, pausing and the engine-stop pause.
#include "packs/saved.hpp"

#include "packs/manager.hpp"
#include "packs_rig.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::packs {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// A text that cannot be read in full gives an empty state, never an error and never a part of what
// it held.
TEST(PacksJson, ReadsWhatIsThereAndNothingElse) {
  struct Case {
    const char* what;
    const char* text;
    records::Saved saved;
  };
  // An empty last column means both maps stay empty. One wrong value is enough for that: the 3
  // under "image" discards the whole text. An unknown member such as "x" is merely skipped.
  const std::vector<Case> cases = {
      {"paused only",
       R"({"paused":{"image":null,"video":"lite"}})",
       {{{"image", std::nullopt}, {"video", "lite"}}, {}}},
      {"both and an unknown member",
       R"({"x":1,"accepted":{"video-audio":"https://l"},"paused":{}} )",
       {{}, {{"video-audio", "https://l"}}}},
      {"not JSON", "paused: image", {}},
      {"a value of the wrong type", R"({"paused":{"image":3}})", {}},
      {"something after the brace", R"({"paused":{}} {})", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each case, made before saved_path() is asked for, so no case reads the file
    // of the one before.
    testing::TempHome home;
    put(saved_path(), c.text);
    files::StateFile file(saved_path());
    EXPECT_EQ(load_saved(file), c.saved);
  }
  testing::TempHome home;
  files::StateFile missing(saved_path());
  // A file that was never written reads like an empty one.
  EXPECT_EQ(load_saved(missing), records::Saved{});
}

TEST(PacksJson, WrittenBytesWithANullPause) {
  testing::PackRig rig;
  ASSERT_TRUE(edit_saved(*rig.manager, [](records::Saved& s) {
    s.paused["image"] = std::nullopt;
    s.paused["b"] = "lite";
  }));
  // Keys come out sorted, "b" before "image", although they were added the other way round. A
  // pause without a variant is written as null rather than dropped, the empty map keeps its place,
  // and no newline ends the file.
  EXPECT_EQ(slurp(saved_path()),
            "{\n  \"paused\": {\n    \"b\": \"lite\",\n    \"image\": null\n  },\n  \"accepted\": {}\n}");
  ASSERT_TRUE(edit_saved(*rig.manager, [](records::Saved& s) { s.paused.clear(); }));
  EXPECT_EQ(slurp(saved_path()), "{\n  \"paused\": {},\n  \"accepted\": {}\n}");
}

// Losing unreadable content is avoided by copying it to a .bad name beside the file before new
// content is written.
TEST(PacksJson, ABrokenFileIsSetAsideOnceBeforeTheFirstWrite) {
  testing::PackRig rig;
  put(saved_path(), "{not json");
  EXPECT_EQ(load_saved(rig.manager->saved_file()), records::Saved{});
  ASSERT_TRUE(edit_saved(*rig.manager, [](records::Saved& s) { s.accepted["video-audio"] = "https://l"; }));
  // The += joins text to the path without a separator, which gives a sibling file ending in .bad;
  // the / operator would name something inside it.
  EXPECT_EQ(slurp(fs::path(saved_path()) += ".bad"), "{not json");
  EXPECT_EQ(load_saved(rig.manager->saved_file()).accepted.at("video-audio"), "https://l");
  // Once: the next write leaves the set-aside copy alone.
  put(fs::path(saved_path()) += ".bad", "older");
  // The file is valid by now, so this write has nothing to set aside. Had it made another copy,
  // the "older" text would be gone.
  ASSERT_TRUE(edit_saved(*rig.manager, [](records::Saved& s) { s.paused["image"] = std::nullopt; }));
  EXPECT_EQ(slurp(fs::path(saved_path()) += ".bad"), "older");
}

// Each edit reads, changes and writes the file, so two edits that overlapped could lose one
// change. The keys a0 to a39 and b0 to b39 are all different, so 80 entries mean that none was
// lost.
TEST(PacksJson, ConcurrentWritersBothSurvive) {
  testing::PackRig rig;
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < 40; ++i) {
      (void)edit_saved(*rig.manager, [&](records::Saved& s) { s.paused[prefix + std::to_string(i)] = std::nullopt; });
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(load_saved(rig.manager->saved_file()).paused.size(), 80u);
}

// Each call sends an event, but only one whose id matches the claimed slot also replaces the
// stored progress.
TEST(PackSlot, ProgressEventsKeepTheLastPayload) {
  testing::PackRig rig;
  install_event(*rig.manager, "image", nlohmann::json{{"stage", "download"}});  // nothing installs
  EXPECT_TRUE(rig.manager->copy_active().progress.is_null());
  rig.claim("tinduro");
  install_event(*rig.manager, "tinduro", nlohmann::json{{"stage", "download"}, {"bytes", 5}});
  install_event(*rig.manager, "other", nlohmann::json{{"stage", "x"}});
  install_event(*rig.manager, "tinduro", nlohmann::json::array({1}));  // not an object: only the id
  install_event(*rig.manager, "tinduro", nlohmann::json{{"id", "renamed"}, {"stage", "unpack"}});
  // The payload's own "id" changes what is sent and stored, not whom the slot belongs to.
  EXPECT_EQ(rig.manager->copy_active().id, "tinduro");
  EXPECT_EQ(rig.manager->copy_active().progress, (nlohmann::json{{"id", "renamed"}, {"stage", "unpack"}}));
  // The id is added where the payload has none and left alone where it has one, as in the last
  // line. Members appear sorted because nlohmann::json orders its keys, so "bytes" precedes "id".
  EXPECT_EQ(rig.events(), (std::vector<std::string>{
                              R"(pack.install {"id":"image","stage":"download"})",
                              R"(pack.install {"bytes":5,"id":"tinduro","stage":"download"})",
                              R"(pack.install {"id":"other","stage":"x"})",
                              R"(pack.install {"id":"tinduro"})",
                              R"(pack.install {"id":"renamed","stage":"unpack"})",
                          }));
}

TEST(PackSlot, PauseSetsTheFlagOfTheActiveInstallOnly) {
  testing::PackRig rig;
  auto refused = pause_install(*rig.manager, "tinduro");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This pack is not installing.");
  rig.claim("tinduro");
  // Taken before the pause, this handle still shows the change afterwards, so it shares the flag
  // with the slot instead of holding a copy of its value.
  auto flag = rig.manager->with_active([](std::optional<ActiveInstall>& a) { return a->cancel; });
  EXPECT_FALSE(pause_install(*rig.manager, "image"));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(pause_install(*rig.manager, "tinduro"));
  EXPECT_TRUE(pause_install(*rig.manager, "tinduro"));  // the slot is still taken
  EXPECT_TRUE(flag->load());
  // Empties the slot as a finished install would, after which a pause is refused again.
  rig.manager->with_active([](std::optional<ActiveInstall>& a) { a.reset(); });
  EXPECT_FALSE(pause_install(*rig.manager, "tinduro"));
  EXPECT_FALSE(fs::exists(saved_path()));  // pausing writes nothing itself
}

TEST(PackSlot, EngineStopRecordsTheRunningInstall) {
  testing::PackRig rig;
  pause_active_install(*rig.manager);
  EXPECT_FALSE(fs::exists(saved_path()));  // nothing ran: untouched

  rig.claim("tinduro");
  pause_active_install(*rig.manager);
  // The claim named no variant, so the entry is recorded with none.
  EXPECT_EQ(load_saved(rig.manager->saved_file()).paused, (records::PausedInstalls{{"tinduro", std::nullopt}}));
  // Recording the pause is only half of it: the install's cancel flag is raised as well, so the
  // running work can notice the stop.
  EXPECT_TRUE(rig.manager->with_active([](std::optional<ActiveInstall>& a) { return a->cancel->load(); }));
  EXPECT_EQ(rig.manager->copy_active().id, "tinduro");  // the slot stays for the install to empty

  // An entry with its variant stays as it was.
  ASSERT_TRUE(edit_saved(*rig.manager, [](records::Saved& s) { s.paused["tinduro"] = "windows-x86_64"; }));
  pause_active_install(*rig.manager);
  EXPECT_EQ(load_saved(rig.manager->saved_file()).paused.at("tinduro"), "windows-x86_64");
}

}  // namespace
}  // namespace tessivar::packs
