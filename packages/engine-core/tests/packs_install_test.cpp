// The install start (every refusal in its order, the room it needs, the
// licence record, the slot and the move flag) on a manager of a test
// manifest, and the install job against the TLS release host double: the
// unpacking with its markers, pause, resume, a failed unpack, and the slot
// emptied however the job ends.
#include "packs/install.hpp"

#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "doubles/release_host_double.hpp"
#include "json/value.hpp"
#include "packs/files.hpp"
#include "packs/manager.hpp"
#include "packs/manifest.hpp"
#include "packs/saved.hpp"
#include "packs_rig.hpp"
#include "storage/moving.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/tgz.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivar::packs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::put;
using testing::slurp;

// Shared by all files of the start manifest. The tests that use it either replace the job's body
// or are refused, so nothing is fetched from this address.
constexpr const char* kStartFileFields = R"("url":"https://127.0.0.1:9/f","sha256":"aa")";

// The extra text must bring its own leading comma, as in ,"extract":"a", because it is put
// straight behind the byte count.
std::string start_file(const std::string& name, std::uint64_t bytes, const std::string& extra = "") {
  return R"({"name":")" + name + R"(",)" + kStartFileFields + R"(,"bytes":)" + std::to_string(bytes) + extra + "}";
}

// Every kind of item a start tells apart.
records::PackManifest start_manifest() {
  // The item "tool" gets its files under this computer's own key, while "far" has them for
  // windows-x86_64 only and so is refused on a computer with another key.
  const std::string pk(platform_key());
  // The sizes matter to the rows below: the variants of "multi" have 10 and 20 bytes, so the
  // default is b, and "big" has 10,000,000,000 bytes to run into the room check. The dependencies
  // cover an unknown id, a pack that is not installed, and the runtime.
  const std::string text =
      R"({"format":1,"items":[)"
      R"({"id":"tool","kind":"tool","name":"Tool","summary":"","version":"1","dir":"tool","variants":{")" +
      pk + R"(":{"files":[)" + start_file("a.zip", 100, R"(,"extract":"a","strip":1)") +
      R"(]}}},)"
      R"({"id":"far","kind":"tool","name":"Far Tool","summary":"","version":"1","dir":"far","variants":{"windows-x86_64":{"files":[)" +
      start_file("w.zip", 100, R"(,"extract":"w")") +
      R"(]}}},)"
      R"({"id":"sd-runtime","kind":"runtime","name":"Runtime","summary":"","version":"1","dir":"packs/sd-runtime","variants":{"vulkan":{"files":[)" +
      start_file("rt.zip", 10, R"(,"extract":"rt")") +
      R"(]}}},)"
      R"({"id":"lic","kind":"pack","name":"Licensed","summary":"","version":"1","dir":"packs/lic","license":{"name":"Model Licence","url":"https://lic/1","text":"t"},"files":[)" +
      start_file("m.bin", 10) +
      R"(]},)"
      R"({"id":"ghost-dep","kind":"pack","name":"Ghost","summary":"","version":"1","dir":"packs/g","dependsOn":["ghost"],"files":[)" +
      start_file("g.bin", 10) +
      R"(]},)"
      R"({"id":"needs-lic","kind":"pack","name":"Needs","summary":"","version":"1","dir":"packs/n","dependsOn":["lic"],"files":[)" +
      start_file("n.bin", 10) +
      R"(]},)"
      R"({"id":"img","kind":"pack","name":"Image","summary":"","version":"1","dir":"packs/img","dependsOn":["sd-runtime"],"files":[)" +
      start_file("i.bin", 10) +
      R"(]},)"
      R"({"id":"multi","kind":"pack","name":"Multi","summary":"","version":"1","dir":"packs/multi","variants":{)"
      R"("a":{"files":[)" +
      start_file("va.bin", 10) + R"(]},"b":{"files":[)" + start_file("vb.bin", 20) +
      R"(]}}},)"
      R"({"id":"plain","kind":"pack","name":"Plain","summary":"","version":"1","dir":"packs/plain","files":[)" +
      start_file("p.bin", 10) +
      R"(]},)"
      R"({"id":"big","kind":"pack","name":"Big","summary":"","version":"1","dir":"packs/big","files":[)" +
      start_file("big.bin", 10000000000) +
      R"(]},)"
      R"({"id":"halfway","kind":"pack","name":"Halfway","summary":"","version":"1","dir":"packs/half","files":[)" +
      start_file("h.bin", 1000) +
      R"(]},)"
      R"({"id":"archive","kind":"pack","name":"Archive","summary":"","version":"1","dir":"packs/arc","files":[)" +
      start_file("x.zip", 100, R"(,"extract":"x")") + R"(]}]})";
  // A mistake in the text above is reported with the parser's message, and the empty manifest then
  // lets the test fail on its own checks instead of reading a missing value.
  auto manifest = parse_manifest(text);
  EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error());
  return manifest ? *manifest : records::PackManifest{};
}

// A manager whose jobs only note their file list and succeed.
struct StartRig {
  // The hooks keep a pointer to this rig, so it must stay where it was built. The fixed vulkan
  // backend selects the runtime files, which is why the image pack plans rt.zip.
  StartRig() : rig(start_manifest()) {
    rig.manager->know_gpu(GpuInfo{.backend = "vulkan"});
    // Reads the field at the time of the call, so a row can change the free space after the rig is
    // built.
    rig.manager->free_space = [this](const fs::path&) { return free; };
    rig.manager->install_body = [this](InstallJob& job) -> asio::awaitable<Status<std::string>> {
      // Notes the names in the order of the job, which lets the rows check the order as well as
      // the choice of files.
      for (const auto& f : job.files) planned.push_back(f.file.name);
      co_return Ok{};
    };
  }
  // The start's message, or "" when it started (after its job ended).
  std::string start(const std::string& id, std::optional<std::string> variant = std::nullopt, bool accept = false) {
    // This returns once the start is decided; the job itself may still be running then.
    auto started = rig.run(PackManager::install(rig.manager, id, std::move(variant), accept));
    // The licence's refusal reads as its code and the licence's name.
    if (!started) {
      const Failure& failure = started.error();
      // The code is left out for the general pack_failed and kept for others, so a missing
      // acceptance reads as "license_required: Model Licence".
      return failure.code == "pack_failed" ? failure.message : failure.code + ": " + failure.message;
    }
    // Waiting for the end makes the planned list complete and the slot free before the caller
    // looks at them.
    EXPECT_TRUE(rig.run(started->ended->wait()));
    return "";
  }
  // Read from the file on each call, so the checks see what was really written.
  records::Saved saved() { return load_saved(rig.manager->saved_file()); }
  void edit(const std::function<void(records::Saved&)>& change) { ASSERT_TRUE(edit_saved(*rig.manager, change)); }

  // Declared before the claim on purpose: members are destroyed in reverse order, so the claim is
  // given back while the rig's move state still exists.
  testing::PackRig rig;
  // A move a row began; it ends with the rig.
  std::optional<storage::MoveState::Claim> move;
  // So much room that the disk check passes unless a row lowers the value.
  std::optional<std::uint64_t> free = 1'000'000'000'000;
  std::vector<std::string> planned;
};

// Where two refusals could apply, the expected message tells which check comes first. Each row
// runs on a rig of its own, and its message decides whether the start must leave the saved state
// alone or run its job to the end.
TEST(PackInstallStart, EachRefusalInItsOrder) {
  struct Row {
    const char* name;
    std::function<void(StartRig&)> setup;
    std::string id;
    std::optional<std::string> variant;
    bool accept = false;
    std::string message;                // "" when the install starts
    std::vector<std::string> planned;  // the job's files when it starts
  };
  const auto none = [](StartRig&) {};
  const auto moving = [](StartRig& r) {
    // The claim is held by the rig and lasts for the whole row. With 1 byte free the disk check
    // would refuse too, so the expected moving message proves that the flag is looked at first.
    r.move.emplace(*r.rig.moves->claim());
    r.free = 1;
  };
  // The room rows show the sums. A plain file asks for 5 percent more than its size, so
  // 10,000,000,000 bytes read as 10.5 GB. The archive of 100 bytes asks for 405, which is 105 by
  // the same rule and three times its size on top, so 404 free is refused and 405 passes.
  const std::vector<Row> rows = {
      {"unknown id", none, "nope", {}, true, "Unknown pack.", {}},
      {"a tool without files for this computer",
       none,
       "far",
       {},
       false,
       "Far Tool is not available for this computer yet.",
       {}},
      {"the runtime", none, "sd-runtime", {}, true, "The runtime installs together with a pack.", {}},
      {"the old app",
       [](StartRig& r) {
         // Replaces the look at the real process list, so the result does not depend on what runs
         // on the test computer.
         r.rig.manager->running_programs = [] {
           return std::vector<process::RunningProgram>{{7, "/opt/Tessivar/tessivar"}};
         };
       },
       "tool",
       {},
       false,
       "Close the old Tessivar app first. It uses the same pack files.",
       {}},
      {"the licence without acceptance", none, "lic", {}, false, "license_required: Model Licence", {}},
      {"the licence accepted", none, "lic", {}, true, "", {"m.bin"}},
      {"the licence accepted before",
       [](StartRig& r) { r.edit([](records::Saved& s) { s.accepted["lic"] = "https://lic/1"; }); },
       "lic",
       {},
       false,
       "",
       {"m.bin"}},
      {"the licence accepted at another address",
       [](StartRig& r) { r.edit([](records::Saved& s) { s.accepted["lic"] = "https://lic/0"; }); },
       "lic",
       {},
       false,
       "license_required: Model Licence",
       {}},
      {"an unknown dependency", none, "ghost-dep", {}, false, "Unknown dependency.", {}},
      {"a dependency not installed", none, "needs-lic", {}, false, "Install Licensed first.", {}},
      {"only the image runtime as dependency", none, "img", {}, false, "", {"rt.zip", "i.bin"}},
      {"an unknown variant", none, "multi", "c", false, "Unknown variant.", {}},
      {"a variant for an item without variants", none, "plain", "a", false, "Unknown variant.", {}},
      {"a variant given for a tool is ignored", none, "tool", "nope", false, "", {"a.zip"}},
      {"the given variant", none, "multi", "a", false, "", {"va.bin"}},
      {"the default variant: the most bytes", none, "multi", {}, false, "", {"vb.bin"}},
      {"the paused variant wins",
       [](StartRig& r) { r.edit([](records::Saved& s) { s.paused["multi"] = "a"; }); },
       "multi",
       {},
       false,
       "",
       {"va.bin"}},
      {"too little room",
       [](StartRig& r) { r.free = 3'200'000'000; },
       "big",
       {},
       false,
       "Not enough disk space: 10.5 GB needed, 3.2 GB free.",
       {}},
      {"a part larger than its file adds nothing",
       [](StartRig& r) {
         // With 1500 bytes of a 1000 byte file the remainder must stop at 0. A plain unsigned
         // subtraction would wrap to a huge number and refuse the start; here it passes even with
         // nothing free.
         r.free = 0;
         testing::PackRig::sized(part_path(r.rig.target("halfway", "h.bin")), 1500);
       },
       "halfway",
       {},
       false,
       "",
       {"h.bin"}},
      {"one archive of 100 bytes needs 405: 404 free",
       [](StartRig& r) { r.free = 404; },
       "archive",
       {},
       false,
       "Not enough disk space: 0.0 GB needed, 0.0 GB free.",
       {}},
      {"one archive of 100 bytes needs 405: 405 free",
       [](StartRig& r) { r.free = 405; },
       "archive",
       {},
       false,
       "",
       {"x.zip"}},
      {"unknown free space passes", [](StartRig& r) { r.free = std::nullopt; }, "big", {}, false, "", {"big.bin"}},
      {"the move flag, before the disk", moving, "big", {}, false, std::string(storage::kMovingMessage), {}},
      {"the slot taken by the same pack",
       [](StartRig& r) { r.rig.claim("tool"); },
       "tool",
       {},
       false,
       "Tool is installing. Wait for it or pause it first.",
       {}},
      {"the slot taken by another pack",
       [](StartRig& r) { r.rig.claim("tool"); },
       "plain",
       {},
       false,
       "Tool is installing. Wait for it or pause it first.",
       {}},
      {"the slot held by no manifest id",
       [](StartRig& r) { r.rig.claim("gone"); },
       "plain",
       {},
       false,
       "Another pack is installing. Wait for it or pause it first.",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so that no slot, claim, pause or acceptance passes on to the next.
    StartRig r;
    row.setup(r);
    // Taken after the setup, because some setups write an acceptance or a pause themselves.
    records::Saved before = r.saved();
    EXPECT_EQ(r.start(row.id, row.variant, row.accept), row.message);
    // For a refused start this is empty, which shows that the job's body never ran.
    EXPECT_EQ(r.planned, row.planned);
    if (!row.message.empty()) {
      EXPECT_EQ(r.saved(), before) << "a refused start writes nothing";
      continue;
    }
    EXPECT_FALSE(r.rig.manager->copy_active().id) << "the job emptied the slot";
    // Matters for the row that starts from a saved pause: the start uses the paused variant and
    // then forgets it.
    EXPECT_FALSE(r.saved().paused.contains(row.id));
    // Holds for both ways in, accepted now or before. The address is what is stored, so a licence
    // at a new address has to be accepted again.
    if (row.id == "lic") EXPECT_EQ(r.saved().accepted.at("lic"), "https://lic/1");
  }
}

// The acceptance is given and valid, so the start gets past the licence and fails on the room. The
// record must be written only after that check, or a refused start would leave an accepted licence
// behind.
TEST(PackInstallStart, AnAcceptanceRefusedForRoomIsNotRecorded) {
  auto manifest = start_manifest();
  // Only the licensed item grows to 10,000,000,000 bytes; as a plain file it then needs 10.5 GB
  // against the 1,000 bytes free.
  for (auto& item : manifest.items)
    if (item.id == "lic") item.files.front().bytes = 10'000'000'000;
  testing::PackRig big_lic(std::move(manifest));
  big_lic.manager->know_gpu(GpuInfo{.backend = "vulkan"});
  big_lic.manager->free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1'000); };
  auto started = big_lic.run(PackManager::install(big_lic.manager, "lic", std::nullopt, true));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Not enough disk space: 10.5 GB needed, 0.0 GB free.");
  EXPECT_TRUE(load_saved(big_lic.manager->saved_file()).accepted.empty());
}

TEST(PackInstallStart, AMoveThatBeginsBeforeTheClaimRefusesAndLeavesTheSlotEmpty) {
  StartRig r;
  // The hook runs after the earlier checks have passed and before the slot is taken. A move that
  // begins in this gap is noticed only if the flag is looked at again together with the claim.
  r.rig.manager->before_claim = [&r] { r.move.emplace(*r.rig.moves->claim()); };
  EXPECT_EQ(r.start("tool"), storage::kMovingMessage);
  EXPECT_FALSE(r.rig.manager->copy_active().id);
  EXPECT_TRUE(r.planned.empty());
}

// The start's claim waits for a removal that holds the files, then goes on.
TEST(PackInstallStart, WaitsWhileTheFilesAreHeld) {
  StartRig r;
  // Stands for a removal at work: as long as this permit is held, a start cannot take the slot.
  runtime::Permit held = r.rig.run(r.rig.manager->hold_files());
  ASSERT_TRUE(held);
  // Started without waiting for it, since the start cannot finish before the permit is released
  // further down.
  auto pending = r.rig.start(PackManager::install(r.rig.manager, "plain", std::nullopt, false));
  // Still pending after 300 ms means that the start waits; a refusal would have made the result
  // ready.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(r.rig.manager->copy_active().id);
  held.release();
  // The limit turns a start that never wakes up into a failed test instead of one that hangs.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto started = *pending.get();
  ASSERT_TRUE(started);
  EXPECT_TRUE(r.rig.run(started->ended->wait()));
  EXPECT_EQ(r.planned, (std::vector<std::string>{"p.bin"}));
}

// Used for the digests in the manifest and for the expected markers, so both come from the same
// bytes.
std::string install_sha256(std::string_view data) { return crypto::hex(crypto::sha256(data)); }

// The zip is unpacked with strip 1, which drops the first folder: node-v24/bin/node ends up as
// node/bin/node. The module archive has no strip and keeps left-pad.
const std::vector<testing::TarItem> kNodeEntries = {{"node-v24/bin/node", "#!node"}, {"node-v24/README", "r"}};
const std::vector<testing::TarItem> kModuleEntries = {{"left-pad/index.js", "module.exports = 1;"}};

// The tool with a zip and a tar.gz of this computer on the release host.
class PackInstallJob : public ::testing::Test {
 protected:
  // The members below are ready before this body runs, so the double can already serve and give
  // addresses. The rig has to wait for the manifest made here, which is why it is optional.
  PackInstallJob() {
    const std::string pk(platform_key());
    // Serves the body and describes it in one step, so the size and digest in the manifest always
    // fit what the host sends.
    auto file = [&](const std::string& name, const std::string& body, const std::string& extra) {
      release.serve("/" + name, doubles::ReleaseServing(200, body));
      return R"({"name":")" + name + R"(","url":")" + release.url("/" + name) + R"(","bytes":)" +
             std::to_string(body.size()) + R"(,"sha256":")" + install_sha256(body) + "\"" + extra + "}";
    };
    // The zip stands before the tar.gz, and the tests rely on that order for the downloads and for
    // the unpacking.
    const std::string text = R"({"format":1,"items":[{"id":"tinduro","kind":"tool","name":"Tinduro","summary":"",)"
                             R"("version":"2","dir":"tinduro","variants":{")" +
                             pk + R"(":{"files":[)" + file("node.zip", zip_body, R"(,"extract":"node","strip":1)") +
                             "," + file("mods.tar.gz", tgz_body, R"(,"extract":"node_modules")") + "]}}}]}";
    auto manifest = parse_manifest(text);
    EXPECT_TRUE(manifest);
    rig.emplace(std::move(*manifest));
  }

  PackManager& manager() { return *rig->manager; }
  fs::path dir() { return item_dir(rig->item("tinduro")); }
  fs::path archive(const std::string& name) { return rig->target("tinduro", name); }

  // Starts an install of the tool and waits for its job to end.
  void install_and_wait() {
    auto started = rig->run(PackManager::install(rig->manager, "tinduro", std::nullopt, false));
    // A failed assertion here leaves only this helper; the test that called it goes on with its
    // own checks.
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(rig->run(started->ended->wait()));
  }
  // The pack.install payloads so far, without their "id".
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& e : rig->events()) {
      // The blank at the end belongs to the prefix: what follows it is the JSON payload.
      constexpr std::string_view kKind = "pack.install ";
      if (!e.starts_with(kKind)) continue;
      auto data = json::parse(std::string_view(e).substr(kKind.size()));
      if (!data) continue;
      // The id is checked here once and then removed, so the tests can compare whole payloads such
      // as {"stage":"done"}.
      EXPECT_EQ(data->value("id", ""), "tinduro");
      data->erase("id");
      out.push_back(*data);
    }
    return out;
  }
  static std::vector<std::string> stages(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("stage", ""));
    return out;
  }
  // Stages without the repeats of progress.
  static std::vector<std::string> steps(const std::vector<Json>& events) {
    // Only neighbours are merged: downloading, downloading, verifying becomes downloading,
    // verifying. A stage that comes back after another one is kept, so two downloads still show as
    // two.
    std::vector<std::string> out;
    for (const auto& s : stages(events))
      if (out.empty() || out.back() != s) out.push_back(s);
    return out;
  }

  // The order of these members counts: the double must exist before its certificate file is asked
  // for, and the archive bodies must exist before the constructor serves them.
  doubles::ReleaseHostDouble release;
  // Points the certificate check at the double's own authority, without which its TLS connection
  // would be refused.
  testing::ScopedEnv bundle{"CURL_CA_BUNDLE", release.ca_file().string()};
  // Unset for the test, so a mirror in the developer's environment has no say in the addresses.
  testing::ScopedEnv no_mirror{"TESSIVAR_PACK_MIRROR", nullptr};
  std::string zip_body = testing::zip(kNodeEntries);
  std::string tgz_body = testing::tgz(kModuleEntries);
  std::optional<testing::PackRig> rig;
};

TEST_F(PackInstallJob, AFreshInstallUnpacksMarksAndDeletesTheArchives) {
  install_and_wait();
  auto seen = events();
  // Both files are downloaded and verified one after the other before either is unpacked. The two
  // unpackings are neighbours and so show as one step.
  EXPECT_EQ(steps(seen),
            (std::vector<std::string>{"downloading", "verifying", "downloading", "verifying", "extracting", "done"}));
  std::vector<std::string> unpacked;
  for (const auto& e : seen)
    if (e.value("stage", "") == "extracting") unpacked.push_back(e.value("file", ""));
  // One event for each archive, in the order of the manifest.
  EXPECT_EQ(unpacked, (std::vector<std::string>{"node.zip", "mods.tar.gz"}));
  EXPECT_EQ(seen.back(), (Json{{"stage", "done"}}));
  EXPECT_EQ(slurp(dir() / "node" / "bin" / "node"), "#!node");
  EXPECT_EQ(slurp(dir() / "node_modules" / "left-pad" / "index.js"), "module.exports = 1;");
  // The marker is the archive's digest with no line end. It is what later proves the install,
  // since the archive itself is deleted.
  EXPECT_EQ(slurp(dir() / "node" / kMarkerName), install_sha256(zip_body));
  EXPECT_EQ(slurp(dir() / "node_modules" / kMarkerName), install_sha256(tgz_body));
  for (const char* name : {"node.zip", "mods.tar.gz"}) {
    EXPECT_FALSE(fs::exists(archive(name))) << name;
    EXPECT_FALSE(fs::exists(digest_path(archive(name)))) << name;
  }
  EXPECT_FALSE(manager().copy_active().id);

  // Installed: the next install has nothing to fetch or unpack.
  install_and_wait();
  // The events read above do not come back, so this list belongs to the second install alone: no
  // download and no unpacking, just the end.
  EXPECT_EQ(events(), (std::vector<Json>{{{"stage", "done"}}}));
  // The single request is the one of the first install.
  EXPECT_EQ(release.requests("/node.zip"), 1);
}

TEST_F(PackInstallJob, APauseDuringADownloadKeepsThePartAndTheResumeAsksForTheRest) {
  // Replaces the serving set up by the constructor for the same path. The pause has to arrive
  // while the body is still coming in.
  release.serve("/node.zip", doubles::ReleaseServing(200, zip_body, true, false, 40, 50ms));
  auto started = rig->run(PackManager::install(rig->manager, "tinduro", std::nullopt, false));
  ASSERT_TRUE(started);
  // Pausing before the first bytes are on disk would leave no part, and the resume would have
  // nothing to continue from.
  ASSERT_TRUE(testing::eventually([&] { return part_bytes(archive("node.zip")) > 0; }));
  ASSERT_TRUE(pause_install(manager(), "tinduro"));
  // A pause also ends the job, so the same wait works; after it the part no longer grows and can
  // be measured.
  ASSERT_TRUE(rig->run(started->ended->wait()));
  EXPECT_EQ(events().back(), (Json{{"stage", "paused"}}));
  // The tool was started without a variant, so its pause is saved with none.
  EXPECT_EQ(load_saved(manager().saved_file()).paused, (records::PausedInstalls{{"tinduro", std::nullopt}}));
  const std::uint64_t kept = part_bytes(archive("node.zip"));
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(manager().copy_active().id);

  release.serve("/node.zip", doubles::ReleaseServing(200, zip_body));
  install_and_wait();
  EXPECT_EQ(events().back(), (Json{{"stage", "done"}}));
  auto received = release.received();
  std::string range;
  // The last request for the file wins, which is the one of the resume. With 80 bytes kept, for
  // example, it must ask for "bytes=80-".
  for (const auto& r : received)
    if (r.target == "/node.zip") range = r.header("Range");
  EXPECT_EQ(range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(load_saved(manager().saved_file()).paused.empty()) << "the start forgot the pause";
}

TEST_F(PackInstallJob, APauseDuringTheUnpackIsTooLate) {
  // Each archive gets its full size and a matching digest file, so both count as downloaded and
  // the job can go straight to the unpacking.
  for (const auto& [name, body] : {std::pair{"node.zip", zip_body}, std::pair{"mods.tar.gz", tgz_body}}) {
    put(archive(name), body);
    put(digest_path(archive(name)), install_sha256(body));
  }
  // Pauses from inside the job, directly before the last stage, which makes the timing certain
  // without any waiting.
  manager().install_body = [](InstallJob& job) -> asio::awaitable<Status<std::string>> {
    // The pause is accepted, yet finish_tool still runs to its end. The result must then be done,
    // and no pause may stay saved for a tool that is installed.
    EXPECT_TRUE(pause_install(*job.manager, job.item.id));
    co_return co_await finish_tool(job);
  };
  install_and_wait();
  EXPECT_EQ(events().back(), (Json{{"stage", "done"}}));
  EXPECT_TRUE(fs::exists(dir() / "node_modules" / kMarkerName));
  EXPECT_TRUE(load_saved(manager().saved_file()).paused.empty());
}

TEST_F(PackInstallJob, AFailedSecondUnpackKeepsTheFirstAndIsUnpackedAgainLater) {
  // Downloaded and proved, but not an archive.
  put(archive("mods.tar.gz"), std::string(tgz_body.size(), 'x'));
  // The content is wrong but has the right length and the real archive's digest beside it. That is
  // enough to count as complete, so it is not fetched again and the failure comes from the
  // unpacking.
  put(digest_path(archive("mods.tar.gz")), install_sha256(tgz_body));
  install_and_wait();
  auto last = events().back();
  EXPECT_EQ(last.value("stage", ""), "error");
  EXPECT_EQ(last.value("message", ""), "Could not unpack the archive.");
  // node.zip comes first and is finished with its marker before the second archive fails, so its
  // work is not lost.
  EXPECT_EQ(slurp(dir() / "node" / kMarkerName), install_sha256(zip_body));
  // No half-filled folder stays behind, and without a marker the archive is still due at the next
  // install.
  EXPECT_FALSE(fs::exists(dir() / "node_modules"));
  EXPECT_TRUE(fs::exists(archive("mods.tar.gz")));
  EXPECT_TRUE(fs::exists(digest_path(archive("mods.tar.gz"))));

  // Only the content is put right; the digest file from before still fits it, so the next install
  // needs no download.
  put(archive("mods.tar.gz"), tgz_body);
  install_and_wait();
  // The downloading stage is reported although nothing is fetched, as the counts below show. Only
  // the second archive is unpacked, the first being covered by its marker.
  EXPECT_EQ(steps(events()), (std::vector<std::string>{"downloading", "extracting", "done"}));
  EXPECT_EQ(release.requests("/mods.tar.gz"), 0);
  // Still the one request of the first install.
  EXPECT_EQ(release.requests("/node.zip"), 1);
  EXPECT_EQ(slurp(dir() / "node_modules" / kMarkerName), install_sha256(tgz_body));
}

TEST_F(PackInstallJob, ACrashedBodyEmptiesTheSlotAndReportsAnError) {
  // The co_return is never reached, but it makes the lambda a coroutine, so the exception comes
  // out while the job runs and not when the body is called.
  manager().install_body = [](InstallJob&) -> asio::awaitable<Status<std::string>> {
    throw std::runtime_error("broken");
    co_return Ok{};
  };
  install_and_wait();
  auto seen = events();
  // Exactly one event: the exception becomes the job's error report, with no done after it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("stage", ""), "error");
  EXPECT_FALSE(seen[0].value("message", "").empty());
  EXPECT_FALSE(manager().copy_active().id);

  // With no replacement set the manager runs its own install job again. That it reaches done shows
  // that the failed job left nothing blocked.
  manager().install_body = nullptr;
  install_and_wait();
  EXPECT_EQ(events().back(), (Json{{"stage", "done"}}));
}

}  // namespace
}  // namespace tessivar::packs
