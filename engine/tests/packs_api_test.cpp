// The pack routes through the real service: the routes for packs that older
// installs left over fixture folders (what counts as present and in which
// order, the bytes, the removal run with its refusals and events), the
// written form of one pack's status, and the five routes of the tool with
// an install of a test manifest against the release host double.
#include "support/test_engine.hpp"

#include "api/app_state.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "doubles/release_host_double.hpp"
#include "packs/files.hpp"
#include "packs/listing.hpp"
#include "packs/manager.hpp"
#include "packs/manifest.hpp"
#include "packs/saved.hpp"
#include "packs/status.hpp"
#include "packs_api/legacy.hpp"
#include "packs_api/packs_api.hpp"
#include "runtime/events.hpp"
#include "storage/moving.hpp"
#include "support/event_log.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/tgz.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends requests to the pack routes of a TestEngine and compares replies, events and files on disk
// with exact expected values. LegacyPacks imitates finished downloads with files in the pack
// folders, PackRoutes works on the built-in manifest, and PackRoutesInstall runs real installs of
// two small archives from a local release host. The three fixtures register an app for the secret
// their requests carry and replace the list of running programs. They also set environment
// variables ahead of the engine, so the order of their members matters. The plain tests between
// them check the status writer, the choice of present packs and the engine's stop.
class LegacyPacks : public ::testing::Test {
 protected:
  LegacyPacks() {
    secret = engine.add_client("quodex");  // any registered app
    // An empty list keeps the results independent of what runs on the test machine; a test that
    // needs the older app running puts in its own list.
    packs().running_programs = [] { return std::vector<process::RunningProgram>{}; };
  }

  packs::PackManager& packs() { return *engine.state().packs; }
  // The lookup is dereferenced unchecked, so the id must be one of the manifest's items.
  const records::PackItem& item(const std::string& id) { return *packs::find_item(packs().items(), id); }

  // Every file of the item (and of the variant) complete, as a verified
  // download leaves it.
  void complete(const std::string& id, const std::optional<std::string>& variant = std::nullopt) {
    for (const auto& f : packs::variant_files(item(id), variant)) {
      auto target = packs::file_path(item(id), f);
      put(target, "");
      // The file is stretched from empty to the manifest's size without its content being written.
      // The packs of one test come to about 47 GB in length, which fits on a test machine only
      // where the file system keeps such files sparse.
      fs::resize_file(target, f.bytes);
      // The digest beside the file is copied from the manifest and does not match the content, so
      // these fixtures work only as long as the listing and the removal do not hash the files
      // again.
      put(packs::digest_path(target), f.sha256);
    }
  }
  // Puts just the unpacked program in place and no archive, which is why the runtime is listed as
  // present with 0 bytes. The variant is the one that the PATH set below leads to.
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
  // The reply is 200 even when packs are refused: refusals stand in the body's failed list, so
  // callers compare the whole body.
  nlohmann::json removal() {
    auto reply = engine.call({"POST", "/engine/v1/packs/legacy/remove", secret, {}, {}, {}});
    EXPECT_EQ(reply.status, 200);
    return nlohmann::json::parse(reply.body);
  }

  // Members are built from top to bottom, so PATH already names this empty folder when the engine
  // is made. They are destroyed in reverse, so the engine is gone before the PATH setting and the
  // folder are.
  TempDir bin;
  ScopedEnv path{"PATH", bin.path().string()};  // no NVIDIA tool: "vulkan"
  TestEngine engine;
  std::string secret;
  // Needs the engine above it, and is in place before a test body runs, so the removal events of a
  // test can be drained afterwards.
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);
};

// A removal that finds nothing still sends one event with the id "legacy", which stands for the
// run as a whole and not for a pack.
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
  // The tool has a file on disk too, but it must neither appear in the listing nor be touched by
  // the removal.
  fs::path tool_file = packs::item_dir(item("tinduro")) / "marker";
  put(tool_file, "x");

  // The total is the sum of the packs below: 995743560 + 6696835812 + 6966031630 + 8340113728 +
  // 24000115078 = 46998839808, with the runtime adding 0. The add-on stands first although it was
  // completed last, so the order does not come from the fixture.
  EXPECT_EQ(listing(), nlohmann::json::parse(R"({"bytes":46998839808,"packs":[)"
                                             R"({"bytes":995743560,"id":"video-audio-hd","name":"Video + Audio HD"},)"
                                             R"({"bytes":6696835812,"id":"image","name":"Image"},)"
                                             R"({"bytes":6966031630,"id":"image-edit","name":"Image Edit"},)"
                                             R"({"bytes":8340113728,"id":"video","name":"Video"},)"
                                             R"({"bytes":24000115078,"id":"video-audio","name":"Video + Audio"},)"
                                             R"({"bytes":0,"id":"sd-runtime","name":"Image and video runtime"}]})"));
  EXPECT_EQ(
      removal(),
      nlohmann::json::parse(
          R"({"failed":[{"id":"sd-runtime","message":"The runtime is removed together with the last pack."}],)"
          R"("removed":["video-audio-hd","image","image-edit","video","video-audio-hd","video-audio","sd-runtime"]})"));
  // The events follow the removed list entry by entry, including the second video-audio-hd and the
  // runtime, and the "legacy" event closes the run.
  std::vector<std::string> expected;
  for (const char* id :
       {"video-audio-hd", "image", "image-edit", "video", "video-audio-hd", "video-audio", "sd-runtime", "legacy"})
    expected.push_back(std::string("pack.removed {\"id\":\"") + id + "\"}");
  EXPECT_EQ(drain_events(events), expected);
  // The runtime's folder is gone at the end, although the failed list names it as well.
  EXPECT_FALSE(fs::exists(packs::item_dir(item("sd-runtime"))));
  EXPECT_TRUE(fs::exists(tool_file));
  EXPECT_EQ(listing(), nlohmann::json::parse(R"({"bytes":0,"packs":[]})"));
}

TEST_F(LegacyPacks, APausedPackOfNoBytesIsListed) {
  // No file is written here: the saved pause alone makes the pack count as present. The removal
  // must then clear that entry as well, or the pack would be listed again.
  ASSERT_TRUE(packs::edit_saved(packs(), [](records::Saved& s) { s.paused["video"] = std::nullopt; }));
  EXPECT_EQ(listing(), nlohmann::json::parse(R"({"bytes":0,"packs":[{"bytes":0,"id":"video","name":"Video"}]})"));
  EXPECT_EQ(removal(), nlohmann::json::parse(R"({"failed":[],"removed":["video"]})"));
  EXPECT_TRUE(packs::load_saved(packs().saved_file()).paused.empty());
}

TEST_F(LegacyPacks, TheInstallingPackFailsTheOthersGo) {
  complete("video");
  complete("image-edit");
  // This only marks video as being installed; no install runs. The refusal of one pack does not
  // end the run, so image-edit is still removed while the first file of video stays.
  packs().with_active([](std::optional<packs::ActiveInstall>& a) { a = packs::ActiveInstall{.id = "video"}; });
  EXPECT_EQ(removal(),
            nlohmann::json::parse(
                R"({"failed":[{"id":"video","message":"Pause the install first."}],"removed":["image-edit"]})"));
  EXPECT_TRUE(fs::exists(packs::file_path(item("video"), item("video").files[0])));
}

TEST_F(LegacyPacks, TheOlderAppKeepsEverything) {
  complete("video");
  unpack_runtime();
  // A running program at the older app's path makes the removal refuse the pack. The runtime is
  // then refused too, because a pack is left that keeps it. The closing event comes even though
  // nothing was removed.
  packs().running_programs = [] { return std::vector<process::RunningProgram>{{9, "/opt/Tessivar/tessivar"}}; };
  EXPECT_EQ(
      removal(),
      nlohmann::json::parse(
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
  // The item is taken by its place, so the built-in manifest must keep video-audio-hd as its sixth
  // item. With 0 bytes on disk, the missing bytes equal the total of 25025982546.
  auto status =
      packs::pack_status(manifest.items, manifest.items[5], packs::GpuInfo{"vulkan", false, std::nullopt}, 0, {}, {});
  // Compared as text, because the order of the fields is part of what is checked; parsing into
  // nlohmann::json would sort the keys and hide a change of order.
  EXPECT_EQ(packs_api::status_value(status),
            R"({"id":"video-audio-hd","kind":"addon","name":"Video + Audio HD","model":null,)"
            R"("summary":"2x upscaler for sharper Video + Audio clips.","state":"not_installed","variant":null,)"
            R"("variants":[],"totalBytes":25025982546,"missingBytes":25025982546,"diskBytes":0,"fit":"good",)"
            R"("dependsOn":["video-audio"],"requiredBy":[],"license":null,"licenseAccepted":false,"progress":null})");
  // The stage is set before the id, yet the id is written first: the keys inside progress come out
  // sorted. The licence keeps its record order of name, url and text, where sorting would put text
  // before url.
  status.progress = {{"stage", "download"}, {"id", "video-audio-hd"}};
  status.license = records::PackLicense{"n", "u", "t"};
  EXPECT_NE(
      packs_api::status_value(status).find(
          R"("license":{"name":"n","url":"u","text":"t"},"licenseAccepted":false,"progress":{"id":"video-audio-hd","stage":"download"}})"),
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
  // The rows pair kinds and states so that each rule shows. p1 and p2 differ only in their bytes,
  // p3 and p4 only in their state, and p5 spells its kind with a capital letter.
  const std::vector<records::api::PackStatus> views = {
      view("rt", "runtime", "installed", 0),  view("tool", "tool", "installed", 50),
      view("p1", "pack", "not_installed", 0), view("p2", "pack", "not_installed", 7),
      view("odd", "other", "paused", 0),      view("a1", "addon", "partial", 0),
      view("p3", "pack", "installing", 0),    view("p4", "pack", "paused", 0),
      view("a2", "addon", "installed", 0),    view("p5", "Pack", "unsupported", 1),
  };
  std::vector<std::string> ids;
  for (const auto* p : packs_api::present_packs(views)) ids.push_back(p->id);
  // Bytes on disk make a pack count even when it is not installed (p2, 7 bytes) or unsupported
  // (p5, 1 byte). Without bytes, the states installed, partial and paused count, while
  // not_installed (p1) and installing (p3) do not. The tool is left out in spite of its 50 bytes.
  // Add-ons come first, then packs, then the rest in the order given; "Pack" is not "pack", so p5
  // falls among the rest.
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "p2", "p4", "rt", "odd", "p5"}));
}

// The module's stop step, run as the engine stops: the running install is
// cancelled (packs.json's part is the core's own test).
TEST(PackStop, TheEngineStopCancelsTheRunningInstall) {
  // Held outside the block, because the flag must outlive the engine to be read after it has
  // stopped.
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    TestEngine engine;
    // The lambda's return value is passed out of with_active, so the test shares the very flag
    // that belongs to the active install.
    cancel = engine.state().packs->with_active([](std::optional<packs::ActiveInstall>& a) {
      a = packs::ActiveInstall{.id = "tinduro"};
      return a->cancel;
    });
    // The flag must still be down here; otherwise the check after the block would not show that
    // the stop raised it.
    EXPECT_FALSE(cancel->load());
  }
  EXPECT_TRUE(cancel->load());
}

// The five pack routes through the real service: the built-in manifest's
// listing, the retired kinds, the start's refusals, and an install of a
// manifest given through the test hook against the release host double,
// with its pause, the removal it refuses and the job it holds.
class PackRoutes : public ::testing::Test {
 protected:
  PackRoutes() {
    secret = engine.add_client("quodex");
    packs().running_programs = [] { return std::vector<process::RunningProgram>{}; };
  }
  packs::PackManager& packs() { return *engine.state().packs; }
  // With the defaults no Content-Type and no body are sent, which the routes take as a start
  // without options.
  HttpReply post(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string body = {}) {
    return engine.call({"POST", target, secret, std::move(headers), std::move(body), {}});
  }
  static void expect_error(const HttpReply& reply, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(reply.status, status) << reply.body;
    // A code or message missing from the error object reads as empty and then fails the
    // comparison, with the whole reply printed beside it.
    auto body = nlohmann::json::parse(reply.body, nullptr, false)["error"];
    EXPECT_EQ(body.value("code", ""), code) << reply.body;
    EXPECT_EQ(body.value("message", ""), message) << reply.body;
  }

  // The order matters here as in LegacyPacks: the folder, then PATH, then the engine that works
  // under it.
  TempDir bin;
  ScopedEnv path{"PATH", bin.path().string()};  // no NVIDIA tool: "vulkan"
  TestEngine engine;
  std::string secret;
};

// The runtime counts as retired along with the five packs; tinduro is not in the list and can
// still be installed.
const std::vector<std::string> kRetiredIds = {"sd-runtime", "image",       "image-edit",
                                              "video",      "video-audio", "video-audio-hd"};
constexpr const char* kRetired =
    "Image and video packs were retired. Pallex makes images and videos with cloud models now.";

TEST_F(PackRoutes, TheListingHoldsOnlyTheTool) {
  auto reply = engine.get("/engine/v1/packs", secret);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  boost::asio::io_context io;
  // The amount of memory and the tool's status depend on the machine, so they are read from the
  // core and built into the expected text.
  auto listing = *run_coro(io, packs::list_packs(packs()));
  const records::api::PackStatus* tool = nullptr;
  for (const auto& p : listing.packs)
    if (p.id == "tinduro") tool = &p;
  ASSERT_NE(tool, nullptr);
  // The built-in manifest offers the tool for no variant that fits this computer, the same reason
  // for which its install is refused further down.
  EXPECT_EQ(tool->state, "unsupported");
  std::string head =
      R"({"backend":"vulkan","vramBytes":null,"ramBytes":)" + std::to_string(listing.ram_bytes) + R"(,"freeBytes":)";
  // The text opens the packs array, holds one status and closes the array, so a second pack in the
  // reply would break the match.
  std::string tail = R"(,"legacyAppRunning":false,"packs":[)" + packs_api::status_value(*tool) + "]}";
  EXPECT_TRUE(reply.body.starts_with(head)) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(tail)) << reply.body;
  // Free space can change between the two listings, so what lies between head and tail is checked
  // for its form only: null or digits.
  std::string free = reply.body.substr(head.size(), reply.body.size() - head.size() - tail.size());
  EXPECT_TRUE(free == "null" || free.find_first_not_of("0123456789") == std::string::npos) << free;
}

TEST_F(PackRoutes, RetiredKindsAnswer410BeforeAnyOtherCheck) {
  // A running older app and an active install are both set up, each a reason to refuse a start.
  // The 410 must win over both, so that the app is told about the retirement first.
  packs().running_programs = [] { return std::vector<process::RunningProgram>{{7, "/opt/Tessivar/tessivar"}}; };
  packs().with_active([](std::optional<packs::ActiveInstall>& a) { a = packs::ActiveInstall{.id = "tinduro"}; });
  for (const auto& id : kRetiredIds) {
    for (const char* route : {"/install", "/resume"}) {
      SCOPED_TRACE(id + route);
      expect_error(post("/engine/v1/packs/" + id + route), 410, "pack_retired", kRetired);
    }
  }
  // Takes the made-up install away again, so that none is active when the fixture stops the
  // engine.
  packs().with_active([](std::optional<packs::ActiveInstall>& a) { a.reset(); });
}

TEST_F(PackRoutes, TheStartsRefusalsAndTheBodyRules) {
  expect_error(post("/engine/v1/packs/nope/install"), 409, "pack_failed", "Unknown pack.");
  // No Content-Type: no body, and the start runs.
  expect_error(post("/engine/v1/packs/tinduro/install"), 409, "pack_failed",
               "Tinduro is not available for this computer yet.");
  // A body with a null variant gets as far as a request without a body: the same refusal from the
  // start itself.
  expect_error(post("/engine/v1/packs/tinduro/install", {{"Content-Type", "application/json"}}, R"({"variant":null})"),
               409, "pack_failed", "Tinduro is not available for this computer yet.");
  // A key given twice must be refused while the body is read. Any 4xx status will do, but the
  // reply must not hold the word "available", which would mean that the start had run and given
  // its own refusal.
  auto doubled = post("/engine/v1/packs/tinduro/install", {{"Content-Type", "application/json"}},
                      R"({"acceptLicense":true,"acceptLicense":true})");
  EXPECT_GE(doubled.status, 400);
  EXPECT_LT(doubled.status, 500);
  EXPECT_EQ(doubled.body.find("available"), std::string::npos) << doubled.body;
  EXPECT_EQ(post("/engine/v1/packs/tinduro/install", {{"Content-Type", "text/plain"}}, "x").status, 415);
  expect_error(post("/engine/v1/packs/tinduro/pause"), 404, "not_installing", "This pack is not installing.");
  // The removal route does not answer 410 for a retired id; the request reaches the core, whose
  // own rule for the runtime refuses it.
  expect_error(engine.call({"DELETE", "/engine/v1/packs/sd-runtime", secret, {}, {}, {}}), 409, "pack_failed",
               "The runtime is removed together with the last pack.");
}

// The engine reads its manifest from the test hook: a tool with this
// computer's zip and tar.gz on the release host double, and a tool whose
// licence name carries the refusal's prefix itself.
class PackRoutesInstall : public ::testing::Test {
 protected:
  PackRoutesInstall() {
    secret = engine->add_client("quodex");
    packs().running_programs = [] { return std::vector<process::RunningProgram>{}; };
  }
  // Static, because it is called while the members are still being built and the engine does not
  // exist yet; it uses nothing but its arguments.
  static std::string manifest_file(const doubles::ReleaseHostDouble& release, const TempDir& dir,
                                   const std::string& zip_body, const std::string& tgz_body) {
    const std::string pk(packs::platform_key());
    // Size and digest are computed from the very bytes that the host will serve, so the downloads
    // pass verification. The last argument is raw JSON placed before the closing brace, so it has
    // to begin with a comma.
    auto file = [&](const std::string& name, const std::string& body, const std::string& extra) {
      return R"({"name":")" + name + R"(","url":")" + release.url("/" + name) + R"(","bytes":)" +
             std::to_string(body.size()) + R"(,"sha256":")" + crypto::hex(crypto::sha256(body)) + "\"" + extra + "}";
    };
    // Both tools are offered for the key of the running platform only. The terms tool lists no
    // files, so its install has nothing to download and tests the licence step alone.
    const std::string text =
        R"({"format":1,"items":[{"id":"tinduro","kind":"tool","name":"Tinduro","summary":"","version":"2","dir":"tinduro","variants":{")" +
        pk + R"(":{"files":[)" + file("node.zip", zip_body, R"(,"extract":"node","strip":1)") + "," +
        file("mods.tar.gz", tgz_body, R"(,"extract":"node_modules")") +
        "]}}},"
        R"({"id":"terms","kind":"tool","name":"Terms","summary":"","version":"1","dir":"terms",)"
        R"("license":{"name":"license_required: Terms","url":"https://terms/1","text":"t"},"variants":{")" +
        pk + R"(":{"files":[]}}}]})";
    put(dir.path() / "manifest.json", text);
    return (dir.path() / "manifest.json").string();
  }
  packs::PackManager& packs() { return *engine->state().packs; }
  HttpReply post(const std::string& target) { return engine->call({"POST", target, secret, {}, {}, {}}); }
  void expect_pause_not_installing() {
    auto reply = post("/engine/v1/packs/tinduro/pause");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error"].value("code", ""), "not_installing");
  }
  // The stages of pack.install so far.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    // Draining takes the events out, so a second call returns only what has come since the first.
    for (const auto& e : drain_events(events)) {
      if (!e.starts_with("pack.install ")) continue;
      // The prefix "pack.install " is 13 characters long with its space; the JSON data starts
      // right after it.
      auto data = nlohmann::json::parse(e.substr(13));
      std::string stage = data.value("stage", "");
      // Repeated progress within one stage is folded together: download, download, done becomes
      // download, done.
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }
  // Polls for up to 20 seconds and gathers the stages over the polls, since each poll uses up the
  // events it reads. Once found, a stage is consumed, so waiting for "done" again needs a new
  // "done" event; the tests with two waits rely on this.
  bool wait_stage(const std::string& stage) {
    std::vector<std::string> seen;
    bool found = eventually(
        [&] {
          for (auto& s : stages()) seen.push_back(s);
          return std::find(seen.begin(), seen.end(), stage) != seen.end();
        },
        std::chrono::seconds(20));
    return found;
  }

  // The order of these members is a chain: the host gives the CA file and the addresses, the two
  // archive bodies go into the manifest, and the environment has to name that manifest before the
  // engine is made.
  doubles::ReleaseHostDouble release;
  ScopedEnv bundle{"CURL_CA_BUNDLE", release.ca_file().string()};
  ScopedEnv no_mirror{"TESSIVAR_PACK_MIRROR", nullptr};
  // The manifest strips one leading folder from this archive, so node-v24/bin/node ends up as
  // node/bin/node.
  std::string zip_body = zip({{"node-v24/bin/node", "#!node"}});
  std::string tgz_body = tgz({{"left-pad/index.js", "1"}});
  TempDir manifest_dir;
  ScopedEnv manifest{"TESSIVAR_TEST_PACK_MANIFEST", manifest_file(release, manifest_dir, zip_body, tgz_body)};
  std::unique_ptr<TestEngine> engine = std::make_unique<TestEngine>();
  std::string secret;
  runtime::EventSubscription events = runtime::subscribe(engine->state().events);
};

TEST_F(PackRoutesInstall, AnInstallRunsToDoneHoldingAJob) {
  // Twenty steps of 50ms stretch this download to about a second, so the install is still running
  // while the checks on the job, the removal and the second start are made.
  release.serve("/node.zip", doubles::ReleaseServing(200, zip_body, true, false, 20, 50ms));
  release.serve("/mods.tar.gz", doubles::ReleaseServing(200, tgz_body));
  auto reply = post("/engine/v1/packs/tinduro/install");
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body), (nlohmann::json{{"id", "tinduro"}}));
  EXPECT_EQ(engine->state().lifecycle->jobs(), 1u);
  auto removal = engine->call({"DELETE", "/engine/v1/packs/tinduro", secret, {}, {}, {}});
  EXPECT_EQ(removal.status, 409);
  EXPECT_EQ(nlohmann::json::parse(removal.body)["error"].value("message", ""), "Pause the install first.");
  EXPECT_EQ(post("/engine/v1/packs/tinduro/install").status, 409) << "one install at a time";
  // The download takes a second; the requests' own activity is over by now.
  std::this_thread::sleep_for(100ms);
  // No request is sent between this reading and the later one, so the newer time has to come from
  // the install itself.
  auto before = engine->state().lifecycle->last_activity();
  EXPECT_EQ(engine->state().lifecycle->jobs(), 1u);
  ASSERT_TRUE(wait_stage("done"));
  // The "done" event may arrive shortly before the job is let go, so the count is waited for and
  // not read once.
  EXPECT_TRUE(eventually([&] { return engine->state().lifecycle->jobs() == 0; }));
  EXPECT_GT(engine->state().lifecycle->last_activity(), before);
  fs::path dir = packs::item_dir(*packs::find_item(packs().items(), "tinduro"));
  EXPECT_EQ(slurp(dir / "node" / "bin" / "node"), "#!node");
  // The marker in the unpacked folder holds the digest of the archive it came from, not of the
  // files inside.
  EXPECT_EQ(slurp(dir / "node_modules" / packs::kMarkerName), crypto::hex(crypto::sha256(tgz_body)));
  EXPECT_FALSE(fs::exists(dir / "node.zip"));
  expect_pause_not_installing();
}

// The pack starts look at this engine's own data-folder move.
TEST_F(PackRoutesInstall, TheEnginesMoveRefusesTheStart) {
  release.serve("/node.zip", doubles::ReleaseServing(200, zip_body));
  release.serve("/mods.tar.gz", doubles::ReleaseServing(200, tgz_body));
  // Holding the claim makes the engine look as if its data folder were being moved; the reset
  // further down ends that, and the same request is then accepted.
  std::optional<storage::MoveState::Claim> moving = engine->state().data_move->claim();
  ASSERT_TRUE(moving);
  auto reply = post("/engine/v1/packs/tinduro/install");
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["error"].value("message", ""), storage::kMovingMessage);
  // A refused start must leave no active install behind, or the start after the move would be
  // refused as a second one.
  EXPECT_FALSE(packs().copy_active().id);
  moving.reset();
  EXPECT_EQ(post("/engine/v1/packs/tinduro/install").status, 202);
  ASSERT_TRUE(wait_stage("done"));
}

TEST_F(PackRoutesInstall, PauseTwiceThenResumeByRange) {
  // Forty steps of 50ms give about two seconds in which the pause can reach a download that is
  // under way.
  release.serve("/node.zip", doubles::ReleaseServing(200, zip_body, true, false, 40, 50ms));
  release.serve("/mods.tar.gz", doubles::ReleaseServing(200, tgz_body));
  ASSERT_EQ(post("/engine/v1/packs/tinduro/install").status, 202);
  fs::path zip_file = packs::file_path(*packs::find_item(packs().items(), "tinduro"),
                                       packs::platform_files(*packs::find_item(packs().items(), "tinduro"))->front());
  // The pause waits for the first bytes, because with an empty part file the resume would have
  // nothing to continue from and no range to ask for.
  ASSERT_TRUE(eventually([&] { return packs::part_bytes(zip_file) > 0; }));
  auto paused = post("/engine/v1/packs/tinduro/pause");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.body, R"({"paused":true})");
  ASSERT_TRUE(wait_stage("paused"));
  // Once the install has reported "paused" it is no longer active, so a second pause finds nothing
  // to stop.
  expect_pause_not_installing();
  EXPECT_EQ(packs::load_saved(packs().saved_file()).paused, (records::PausedInstalls{{"tinduro", std::nullopt}}));
  EXPECT_GT(packs::part_bytes(zip_file), 0u);

  // The rest is served without delay; the part file from before the pause is still there.
  release.serve("/node.zip", doubles::ReleaseServing(200, zip_body));
  ASSERT_EQ(post("/engine/v1/packs/tinduro/resume").status, 202);
  ASSERT_TRUE(wait_stage("done"));
  // The loop overwrites its result and so keeps the header of the last request for the zip, the
  // one made by the resume.
  std::string range;
  for (const auto& r : release.received())
    if (r.target == "/node.zip") range = r.header("Range");
  EXPECT_TRUE(range.starts_with("bytes=")) << range;
}

TEST_F(PackRoutesInstall, ALicenceNameWithThePrefixLosesEveryPrefix) {
  auto reply = post("/engine/v1/packs/terms/install");
  EXPECT_EQ(reply.status, 409);
  // The refusal puts its prefix before the licence name, and this name begins with the same
  // prefix. Both must be taken off, which leaves the code license_required and the message
  // "Terms".
  auto body = nlohmann::json::parse(reply.body)["error"];
  EXPECT_EQ(body.value("code", ""), "license_required");
  EXPECT_EQ(body.value("message", ""), "Terms");
  // A resume of a pack never paused starts as an install does.
  auto accepted = engine->call({"POST",
                                "/engine/v1/packs/terms/install",
                                secret,
                                {{"Content-Type", "application/json"}},
                                R"({"acceptLicense":true})",
                                {}});
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  ASSERT_TRUE(wait_stage("done"));
  // This request carries no acceptance; the one given with the install above still holds.
  EXPECT_EQ(post("/engine/v1/packs/terms/resume").status, 202);
  ASSERT_TRUE(wait_stage("done"));
}

}  // namespace
}  // namespace tessivar::testing
