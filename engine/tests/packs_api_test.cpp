// The routes for packs that older installs left, through the real service
// over fixture folders: what counts as present and in which order, the
// bytes, the removal run with its refusals and events, and the written
// form of one pack's status.
#include "support/test_engine.hpp"

#include "api/app_state.hpp"
#include "packs/files.hpp"
#include "packs/manifest.hpp"
#include "packs/manager.hpp"
#include "packs/saved.hpp"
#include "packs/status.hpp"
#include "packs_api/legacy.hpp"
#include "packs_api/packs_api.hpp"
#include "runtime/events.hpp"
#include "support/event_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;

class LegacyPacks : public ::testing::Test {
 protected:
  LegacyPacks() {
    secret = engine.add_client("quodex");  // any registered app
    packs().running_programs = [] { return std::vector<process::RunningProgram>{}; };
  }

  packs::PackManager& packs() { return *engine.state().packs; }
  const records::PackItem& item(const std::string& id) { return *packs::find_item(packs().items(), id); }

  // Every file of the item (and of the variant) complete, as a verified
  // download leaves it.
  void complete(const std::string& id, const std::optional<std::string>& variant = std::nullopt) {
    for (const auto& f : packs::variant_files(item(id), variant)) {
      auto target = packs::file_path(item(id), f);
      put(target, "");
      fs::resize_file(target, f.bytes);
      put(packs::digest_path(target), f.sha256);
    }
  }
  void unpack_runtime() {
    for (const auto& f : item("sd-runtime").variants.at("vulkan").files)
      put(packs::extract_dir(item("sd-runtime"), f) / "sd-server", "#!");
  }

  nlohmann::json listing() {
    auto reply = engine.get("/engine/v1/packs/legacy", secret);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    return nlohmann::json::parse(reply.body);
  }
  nlohmann::json removal() {
    auto reply = engine.call({"POST", "/engine/v1/packs/legacy/remove", secret, {}, {}, {}});
    EXPECT_EQ(reply.status, 200);
    return nlohmann::json::parse(reply.body);
  }

  TempDir bin;
  ScopedEnv path{"PATH", bin.path().string()};  // no NVIDIA tool: "vulkan"
  TestEngine engine;
  std::string secret;
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);
};

TEST_F(LegacyPacks, NothingPresent) {
  EXPECT_EQ(listing(), nlohmann::json::parse(R"({"bytes":0,"packs":[]})"));
  EXPECT_EQ(removal(), nlohmann::json::parse(R"({"failed":[],"removed":[]})"));
  EXPECT_EQ(drain_events(events), std::vector<std::string>{R"(pack.removed {"id":"legacy"})"});
}

TEST_F(LegacyPacks, AddOnPacksAndRuntimeInRemovalOrder) {
  complete("image", "lite");
  complete("image-edit");
  complete("video");
  complete("video-audio");
  complete("video-audio-hd");
  unpack_runtime();
  fs::path tool_file = packs::item_dir(item("tinduro")) / "marker";
  put(tool_file, "x");

  EXPECT_EQ(listing(), nlohmann::json::parse(R"({"bytes":46998839808,"packs":[)"
                                             R"({"bytes":995743560,"id":"video-audio-hd","name":"Video + Audio HD"},)"
                                             R"({"bytes":6696835812,"id":"image","name":"Image"},)"
                                             R"({"bytes":6966031630,"id":"image-edit","name":"Image Edit"},)"
                                             R"({"bytes":8340113728,"id":"video","name":"Video"},)"
                                             R"({"bytes":24000115078,"id":"video-audio","name":"Video + Audio"},)"
                                             R"({"bytes":0,"id":"sd-runtime","name":"Image and video runtime"}]})"));
  EXPECT_EQ(removal(), nlohmann::json::parse(
                           R"({"failed":[{"id":"sd-runtime","message":"The runtime is removed together with the last pack."}],)"
                           R"("removed":["video-audio-hd","image","image-edit","video","video-audio-hd","video-audio","sd-runtime"]})"));
  std::vector<std::string> expected;
  for (const char* id : {"video-audio-hd", "image", "image-edit", "video", "video-audio-hd", "video-audio",
                         "sd-runtime", "legacy"})
    expected.push_back(std::string("pack.removed {\"id\":\"") + id + "\"}");
  EXPECT_EQ(drain_events(events), expected);
  EXPECT_FALSE(fs::exists(packs::item_dir(item("sd-runtime"))));
  EXPECT_TRUE(fs::exists(tool_file));
  EXPECT_EQ(listing(), nlohmann::json::parse(R"({"bytes":0,"packs":[]})"));
}

TEST_F(LegacyPacks, APausedPackOfNoBytesIsListed) {
  ASSERT_TRUE(packs::edit_saved(packs(), [](records::Saved& s) { s.paused["video"] = std::nullopt; }));
  EXPECT_EQ(listing(), nlohmann::json::parse(R"({"bytes":0,"packs":[{"bytes":0,"id":"video","name":"Video"}]})"));
  EXPECT_EQ(removal(), nlohmann::json::parse(R"({"failed":[],"removed":["video"]})"));
  EXPECT_TRUE(packs::load_saved(packs().saved_file()).paused.empty());
}

TEST_F(LegacyPacks, TheInstallingPackFailsTheOthersGo) {
  complete("video");
  complete("image-edit");
  packs().with_active([](std::optional<packs::ActiveInstall>& a) { a = packs::ActiveInstall{.id = "video"}; });
  EXPECT_EQ(removal(), nlohmann::json::parse(
                           R"({"failed":[{"id":"video","message":"Pause the install first."}],"removed":["image-edit"]})"));
  EXPECT_TRUE(fs::exists(packs::file_path(item("video"), item("video").files[0])));
}

TEST_F(LegacyPacks, TheOlderAppKeepsEverything) {
  complete("video");
  unpack_runtime();
  packs().running_programs = [] { return std::vector<process::RunningProgram>{{9, "/opt/Tessivar/tessivar"}}; };
  EXPECT_EQ(removal(), nlohmann::json::parse(
                           R"({"failed":[{"id":"video","message":"Close the old Tessivar app first. It uses the same pack files."},)"
                           R"({"id":"sd-runtime","message":"The runtime is removed together with the last pack."}],"removed":[]})"));
  EXPECT_EQ(drain_events(events), std::vector<std::string>{R"(pack.removed {"id":"legacy"})"});
}

TEST_F(LegacyPacks, RoutesNeedARegisteredApp) {
  EXPECT_EQ(engine.get("/engine/v1/packs/legacy", "tsv-cli-unknown").status, 401);
}

TEST(PackStatusValue, WrittenInRecordOrder) {
  TempHome home;
  records::PackManifest manifest = packs::builtin_manifest();
  auto status = packs::pack_status(manifest.items, manifest.items[5], packs::GpuInfo{"vulkan", false, std::nullopt},
                                   0, {}, {});
  EXPECT_EQ(packs_api::status_value(status),
            R"({"id":"video-audio-hd","kind":"addon","name":"Video + Audio HD","model":null,)"
            R"("summary":"2x upscaler for sharper Video + Audio clips.","state":"not_installed","variant":null,)"
            R"("variants":[],"totalBytes":25025982546,"missingBytes":25025982546,"diskBytes":0,"fit":"good",)"
            R"("dependsOn":["video-audio"],"requiredBy":[],"license":null,"licenseAccepted":false,"progress":null})");
  status.progress = {{"stage", "download"}, {"id", "video-audio-hd"}};
  status.license = records::PackLicense{"n", "u", "t"};
  EXPECT_NE(packs_api::status_value(status).find(R"("license":{"name":"n","url":"u","text":"t"},"licenseAccepted":false,"progress":{"id":"video-audio-hd","stage":"download"}})"),
            std::string::npos);
}

TEST(PresentPacks, WhichCountAndInWhichOrder) {
  auto view = [](std::string id, std::string kind, std::string state, std::uint64_t disk) {
    records::api::PackStatus s;
    s.id = std::move(id);
    s.kind = std::move(kind);
    s.state = std::move(state);
    s.disk_bytes = disk;
    return s;
  };
  const std::vector<records::api::PackStatus> views = {
      view("rt", "runtime", "installed", 0),     view("tool", "tool", "installed", 50),
      view("p1", "pack", "not_installed", 0),    view("p2", "pack", "not_installed", 7),
      view("odd", "other", "paused", 0),         view("a1", "addon", "partial", 0),
      view("p3", "pack", "installing", 0),       view("p4", "pack", "paused", 0),
      view("a2", "addon", "installed", 0),       view("p5", "Pack", "unsupported", 1),
  };
  std::vector<std::string> ids;
  for (const auto* p : packs_api::present_packs(views)) ids.push_back(p->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "p2", "p4", "rt", "odd", "p5"}));
}

// The module's stop step, run as the engine stops: the running install is
// cancelled (packs.json's part is the core's own test).
TEST(PackStop, TheEngineStopCancelsTheRunningInstall) {
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    TestEngine engine;
    cancel = engine.state().packs->with_active([](std::optional<packs::ActiveInstall>& a) {
      a = packs::ActiveInstall{.id = "tinduro"};
      return a->cancel;
    });
    EXPECT_FALSE(cancel->load());
  }
  EXPECT_TRUE(cancel->load());
}

}  // namespace
}  // namespace tessivar::testing
