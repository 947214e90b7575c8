// Each item's status on given GPU facts and memory, over sparse files of the
// manifest's sizes with their digest files: the variant chosen, the fit,
// the states, the byte counts with their dependencies, the installed items
// that need an item, licences and the installing item's progress.
#include "packs/status.hpp"

#include "packs/manifest.hpp"
#include "packs_rig.hpp"
#include "paths/paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::packs {
namespace {

using testing::PackRig;
using testing::put;

// Checks the status and the install list of pack items against files laid in a temporary home. A
// table case's setup lays files and fills the saved choices and the active install; pack_status
// then reads these with the GPU facts and the memory, and its fields are compared with the case.
// The order matters, because the status is worked out from what is on disk at the time of the
// call. Byte counts include the dependencies that are not ready, so many totals differ by just the
// runtime's 337974452 bytes. The later tests cover licences, the install list and a tool whose
// files depend on the platform.
constexpr std::uint64_t kGiB = 1ull << 30;

// Takes whole GiB, so the 12 of a case becomes 12 * 2^30 = 12884901888 bytes.
GpuInfo pack_gpu_cuda(std::uint64_t gib) { return GpuInfo{"cuda", true, gib * kGiB}; }
// The memory is left empty, which is not the same as zero: the image case on this GPU gets the fit
// "unknown", while 4 GiB on cuda gets "unsupported".
const GpuInfo kPackGpuVulkan{"vulkan", false, std::nullopt};

// One row of the table, filled by position, so a field added or moved here shifts the values in
// the rows. The last two fields have defaults that most rows leave in place.
struct StatusCase {
  const char* what;
  std::string id;
  GpuInfo gpu;
  std::uint64_t ram_gib;
  // Runs after the rig is built and before the status is asked for; it may change the disk, the
  // saved choices and the active install.
  std::function<void(PackRig&, records::Saved&, ActiveCopy&)> setup;
  std::string state;
  // Empty where the item offers no variants, as with video, or where none is expected.
  std::optional<std::string> variant;
  std::string fit;
  // The three counts need not add up. An installed image pack has nothing missing while its total
  // still holds the 337974452 bytes of a runtime that is not unpacked: 7034810264 - 6696835812.
  std::uint64_t total, missing, disk;
  std::vector<bool> fits;  // of the variants in name order
  std::vector<std::string> required_by = {};
  // JSON null stands for no progress, which is also what an item gets while a different one
  // installs.
  nlohmann::json progress = nullptr;
};

// For cases that depend on the GPU and memory alone.
void no_files_laid(PackRig&, records::Saved&, ActiveCopy&) {}

TEST(PackStatus, OnGivenFactsAndFiles) {
  // Declared before the table because setups capture it by reference; it has to outlive the calls
  // in the loop below.
  const nlohmann::json last = {{"id", "image"}, {"stage", "download"}, {"bytes", 7}};
  const std::vector<StatusCase> cases = {
      {"image on a 16 GiB NVIDIA GPU",
       "image",
       pack_gpu_cuda(16),
       32,
       no_files_laid,
       "not_installed",
       "quality",
       "good",
       9748000664,
       9748000664,
       0,
       {true, true}},
      {"image on a 32 GiB NVIDIA GPU",
       "image",
       pack_gpu_cuda(32),
       32,
       no_files_laid,
       "not_installed",
       "quality",
       "good",
       9748000664,
       9748000664,
       0,
       {true, true}},
      {"image on a 12 GiB NVIDIA GPU",
       "image",
       pack_gpu_cuda(12),
       32,
       no_files_laid,
       "not_installed",
       "lite",
       "slow",
       7034810264,
       7034810264,
       0,
       {true, false}},
      {"image on a 4 GiB NVIDIA GPU",
       "image",
       pack_gpu_cuda(4),
       32,
       no_files_laid,
       "not_installed",
       "lite",
       "unsupported",
       7034810264,
       7034810264,
       0,
       {true, false}},
      {"image on vulkan",
       "image",
       kPackGpuVulkan,
       32,
       no_files_laid,
       "not_installed",
       "lite",
       "unknown",
       6726959720,
       6726959720,
       0,
       {true, false}},
      {"video-audio wants 30 GiB of memory",
       "video-audio",
       pack_gpu_cuda(16),
       16,
       no_files_laid,
       "not_installed",
       std::nullopt,
       "slow",
       24338089530,
       24338089530,
       0,
       {}},
      {"the installing item, complete, with its last progress",
       "image",
       pack_gpu_cuda(16),
       32,
       [&](PackRig& rig, records::Saved&, ActiveCopy& active) {
         // The files are complete and the runtime is unpacked, so nothing is missing, yet the
         // state stays "installing": being the active item outranks what the disk shows. The ready
         // runtime drops out of the total, 9748000664 - 337974452 = 9410026212.
         rig.complete_all("image", "quality");
         rig.unpack_runtime("cuda");
         active = {"image", last};
       },
       "installing",
       "quality",
       "good",
       9410026212,
       0,
       9410026212,
       {true, true},
       {},
       last},
      {"another item while image installs",
       "video",
       pack_gpu_cuda(16),
       32,
       [&](PackRig&, records::Saved&, ActiveCopy& active) {
         // The active id differs from the item asked about, so neither the state nor the progress
         // of image may show up on video.
         active = {"image", last};
       },
       "not_installed",
       std::nullopt,
       "good",
       8678088180,
       8678088180,
       0,
       {}},
      {"a pause left by the engine stop",
       "image",
       pack_gpu_cuda(16),
       32,
       [](PackRig&, records::Saved& saved, ActiveCopy&) { saved.paused["image"] = std::nullopt; },
       "paused",
       "quality",
       "good",
       9748000664,
       9748000664,
       0,
       {true, true}},
      {"a pause with its variant",
       "image",
       pack_gpu_cuda(16),
       32,
       [](PackRig& rig, records::Saved& saved, ActiveCopy&) {
         // The variant kept with the pause wins over the one the GPU would get, which is quality
         // at 16 GiB. The 1000 bytes of the part count as on disk and come off the missing bytes:
         // 7034810264 - 1000 = 7034809264.
         saved.paused["image"] = "lite";
         rig.part("image", "ae.safetensors", 1000);
       },
       "paused",
       "lite",
       "good",
       7034810264,
       7034809264,
       1000,
       {true, true}},
      {"part of a download",
       "video",
       pack_gpu_cuda(16),
       32,
       [](PackRig& rig, records::Saved&, ActiveCopy&) { rig.part("video", "wan2.2_vae.safetensors", 10); },
       "partial",
       std::nullopt,
       "good",
       8678088180,
       8678088170,
       10,
       {}},
      {"a pack.json naming a variant the item lacks",
       "image",
       pack_gpu_cuda(16),
       32,
       [](PackRig& rig, records::Saved&, ActiveCopy&) {
         // The unknown name is passed over and the complete files decide: lite is reported
         // although this GPU would get quality.
         put(item_dir(rig.item("image")) / "pack.json", R"({"backend":"cuda","format":2,"variant":"huge"})");
         rig.complete_all("image", "lite");
       },
       "installed",
       "lite",
       "good",
       7034810264,
       0,
       6696835812,
       {true, true}},
      {"a pack.json naming the variant",
       "image",
       pack_gpu_cuda(16),
       32,
       [](PackRig& rig, records::Saved&, ActiveCopy&) {
         // With no files laid, the name in pack.json alone is enough to pick lite over quality,
         // but not to make the item installed.
         put(item_dir(rig.item("image")) / "pack.json", R"({"variant":"lite"})");
       },
       "not_installed",
       "lite",
       "good",
       7034810264,
       7034810264,
       0,
       {true, true}},
      {"the runtime, needed by an installed image pack",
       "sd-runtime",
       pack_gpu_cuda(16),
       32,
       [](PackRig& rig, records::Saved&, ActiveCopy&) { rig.complete_all("image", "lite"); },
       "not_installed",
       std::nullopt,
       "good",
       337974452,
       337974452,
       0,
       {},
       {"image"}},
      {"the runtime unpacked",
       "sd-runtime",
       pack_gpu_cuda(16),
       32,
       [](PackRig& rig, records::Saved&, ActiveCopy&) { rig.unpack_runtime("cuda"); },
       "installed",
       std::nullopt,
       "good",
       0,
       0,
       0,
       {}},
      {"the add-on without a ready runtime",
       "video-audio-hd",
       pack_gpu_cuda(24),
       64,
       [](PackRig& rig, records::Saved&, ActiveCopy&) {
         // The base pack is complete but the runtime is not ready, so the missing bytes are the
         // rest of the add-on and the runtime: 995743460 + 337974452 = 1333717912. Only the
         // add-on's own 100 bytes count as its disk use, not those of the base pack.
         rig.complete_all("video-audio");
         rig.part("video-audio-hd", "ltx-2.3-spatial-upscaler-x2-1.1.safetensors", 100);
       },
       "partial",
       std::nullopt,
       "good",
       25333833090,
       1333717912,
       100,
       {}},
      {"the add-on with a ready runtime",
       "video-audio-hd",
       pack_gpu_cuda(24),
       64,
       [](PackRig& rig, records::Saved&, ActiveCopy&) {
         // The same files with the runtime unpacked: total and missing both fall by 337974452, and
         // the disk count stays at 100.
         rig.complete_all("video-audio");
         rig.unpack_runtime("cuda");
         rig.part("video-audio-hd", "ltx-2.3-spatial-upscaler-x2-1.1.safetensors", 100);
       },
       "partial",
       std::nullopt,
       "good",
       24995858638,
       995743460,
       100,
       {}},
      {"the tool has no files for this build",
       "tinduro",
       pack_gpu_cuda(16),
       32,
       no_files_laid,
       "unsupported",
       std::nullopt,
       "unsupported",
       0,
       0,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rig, saved choices and active install are built anew for each case, so files laid by one
    // setup cannot change the status of the next.
    PackRig rig;
    records::Saved saved;
    ActiveCopy active;
    c.setup(rig, saved, active);
    auto status = pack_status(rig.manager->items(), rig.item(c.id), c.gpu, c.ram_gib * kGiB, saved, active);
    EXPECT_EQ(status.id, c.id);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.variant, c.variant);
    EXPECT_EQ(status.fit, c.fit);
    EXPECT_EQ(status.total_bytes, c.total);
    EXPECT_EQ(status.missing_bytes, c.missing);
    EXPECT_EQ(status.disk_bytes, c.disk);
    // Only the fits flag of each variant is compared, in the order pack_status returns them; for
    // image that is lite, then quality.
    std::vector<bool> fits;
    for (const auto& v : status.variants) fits.push_back(v.fits);
    EXPECT_EQ(fits, c.fits);
    EXPECT_EQ(status.required_by, c.required_by);
    EXPECT_EQ(status.progress, c.progress);
  }
}

// An acceptance is stored as the address that was accepted, so a licence that moves to a new
// address has to be accepted again.
TEST(PackStatus, LicenceAcceptedOnlyForItsCurrentAddress) {
  PackRig rig;
  const auto& item = rig.item("video-audio");
  records::Saved saved;
  // Captures saved by reference and asks again on each call, so each change below shows in the
  // next answer.
  auto status = [&] { return pack_status(rig.manager->items(), item, kPackGpuVulkan, 0, saved, {}); };
  EXPECT_FALSE(status().license_accepted);
  saved.accepted["video-audio"] = "https://an.older/licence";
  EXPECT_FALSE(status().license_accepted);
  saved.accepted["video-audio"] = item.license->url;
  EXPECT_TRUE(status().license_accepted);
  saved.accepted["image"] = "x";  // an item without a licence is never accepted
  EXPECT_FALSE(pack_status(rig.manager->items(), rig.item("image"), kPackGpuVulkan, 0, saved, {}).license_accepted);
}

TEST(PackInstallFiles, DependenciesFirstEachOnce) {
  PackRig rig;
  // The runtime's archive comes first because image depends on it; the variant picks the image
  // files and the backend picks the archive.
  auto files = install_files(rig.manager->items(), rig.item("image"), "lite", "cuda");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.target.filename().string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"sd-master-1b0ba10-bin-win-cuda12-x64.zip", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
                                      "ae.safetensors", "z_image_turbo-Q4_K.gguf"}));
  // A dependency's file goes to the folder of its own item, not to that of the item being
  // installed.
  EXPECT_EQ(files[0].target, item_dir(rig.item("sd-runtime")) / "sd-master-1b0ba10-bin-win-cuda12-x64.zip");
  // A ready runtime leaves the list, and the 4 files become the 3 of image itself.
  rig.unpack_runtime("cuda");
  EXPECT_EQ(install_files(rig.manager->items(), rig.item("image"), "lite", "cuda").size(), 3u);
  // A backend the runtime has no variant for has no_files_laid to fetch and counts as ready.
  EXPECT_TRUE(runtime_ready(rig.manager->items(), "metal-x"));
}

// A tool with files for this build: a plain file and an archive.
records::PackItem tool_for_this_build() {
  // The plain file has 10 bytes and this build's archive 90, which gives the total of 100 expected
  // below.
  records::PackItem tool;
  tool.id = "kit";
  tool.kind = "tool";
  tool.name = "Kit";
  tool.dir = "kit";
  tool.files = {{"notes.txt", "https://host.test/notes.txt", 10, std::string(64, 'a'), {}, {}, {}}};
  tool.variants[std::string(platform_key())].files = {
      {"node.tar.gz", "https://host.test/node.tar.gz", 90, std::string(64, 'b'), {}, "node", 1u}};
  // These 5 bytes belong to another platform key; a total of 105 would mean that they were
  // counted.
  tool.variants["elsewhere"].files = {
      {"other.zip", "https://host.test/other.zip", 5, std::string(64, 'c'), {}, "x", {}}};
  return tool;
}

TEST(PackStatus, AToolWithFilesForThisBuild) {
  testing::TempHome home;
  const std::vector<records::PackItem> items = {tool_for_this_build()};
  // Refers into the vector, which is const and so keeps its elements in place for the whole test.
  const auto& tool = items[0];
  auto files = platform_files(tool);
  ASSERT_TRUE(files);
  // The shared file comes first and the archive of this platform second; the one under "elsewhere"
  // is left out.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].name, "node.tar.gz");
  auto notes = file_path(tool, tool.files[0]);
  // An unpacked archive is known by a marker in its extract folder that holds the archive's
  // digest.
  auto marker = extract_dir(tool, (*files)[1]) / std::string(kMarkerName);
  EXPECT_EQ(marker, paths::home_root() / "kit/node/.tessivar-pack");

  struct Case {
    const char* what;
    std::function<void(records::Saved&, ActiveCopy&)> setup;
    std::string state;
    std::uint64_t missing, disk;
  };
  // The marker with capital letters still counts, so digests compare without regard to case. An
  // unpacked archive adds its download size of 90 to the disk count, not the size of what lies in
  // the folder.
  const std::vector<Case> cases = {
      {"nothing", [](records::Saved&, ActiveCopy&) {}, "not_installed", 100, 0},
      {"part of a file", [&](records::Saved&, ActiveCopy&) { PackRig::sized(part_path(notes), 3); }, "partial", 97, 3},
      {"the archive unpacked", [&](records::Saved&, ActiveCopy&) { put(marker, std::string(64, 'B')); }, "partial", 10,
       90},
      {"paused", [](records::Saved& s, ActiveCopy&) { s.paused["kit"] = std::nullopt; }, "paused", 100, 0},
      {"everything in place",
       [&](records::Saved&, ActiveCopy&) {
         // A plain file needs its full size and a digest file beside it, an archive just its
         // marker; both have to be there for "installed".
         put(marker, std::string(64, 'b'));
         PackRig::sized(notes, 10);
         put(digest_path(notes), std::string(64, 'a'));
       },
       "installed", 0, 100},
      {"installing", [](records::Saved&, ActiveCopy& a) { a.id = "kit"; }, "installing", 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one home, so what the case before laid has to go first.
    std::filesystem::remove_all(paths::home_root() / "kit");
    records::Saved saved;
    ActiveCopy active;
    c.setup(saved, active);
    auto status = pack_status(items, tool, kPackGpuVulkan, 0, saved, active);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.total_bytes, 100u);
    EXPECT_EQ(status.missing_bytes, c.missing);
    EXPECT_EQ(status.disk_bytes, c.disk);
    EXPECT_EQ(status.fit, "good");
    EXPECT_EQ(status.variant, std::nullopt);
    // The tool's variants are keyed by platform and are no choice for the user, so none are
    // listed.
    EXPECT_TRUE(status.variants.empty());
  }
  // The install list holds what is not installed yet, at its target.
  put(marker, std::string(64, 'b'));
  auto list = install_files(items, tool, std::nullopt, "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].target, notes);
}

}  // namespace
}  // namespace tessivar::packs
