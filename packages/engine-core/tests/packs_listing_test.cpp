// The pack listing with its one GPU probe (a fake nvidia-smi first on PATH),
// and the removal: its refusals in order, dependents and the shared runtime,
// a tool's unpacked folders, packs.json, the events, and a removal that
// waits for an install start's claim or is cancelled there.
#include "packs/listing.hpp"

#include "packs/saved.hpp"
#include "packs_rig.hpp"
#include "runtime/cancelled.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace tessivar::packs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put;
using Removed = Result<std::vector<std::string>, Failure>;

// The temp folder stands first on PATH, so a script written there hides a real nvidia-smi, while
// /usr/bin and /bin stay reachable because the script calls sleep. Members are built in declared
// order: the folder exists before PATH names it, and PATH is set before the rig builds its
// manager. Teardown runs the other way, so the rig stops its runtime first.
class PackGpuProbe : public ::testing::Test {
 protected:
  // The output stream is a temporary that closes at the end of its statement, so the script is
  // complete on disk before anything can run it. Setting owner_all then adds the execute bit that
  // a newly created file lacks.
  void fake_nvidia_smi(const std::string& body) {
    auto tool = bin.path() / "nvidia-smi";
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  testing::TempDir bin;
  testing::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  testing::PackRig rig;
};

// Checks that listings which overlap share one probe, and that a later listing uses its answer
// again.
TEST_F(PackGpuProbe, OneRunForTwoListings) {
  auto runs = bin.path() / "runs";
  // Each run appends a line to the runs file, which makes the file a counter. The sleep keeps the
  // first probe busy long enough for the second listing to arrive while it is still running.
  fake_nvidia_smi("echo run >> '" + runs.string() + "'\nsleep 0.3\nprintf 'GPU A, 8192, 1\\nGPU B, 24576, 2\\n'");
  auto first = rig.start(list_packs(*rig.manager));
  auto second = rig.start(list_packs(*rig.manager));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  for (auto* f : {&first, &second}) {
    auto list = *f->get();
    EXPECT_EQ(list.backend, "cuda");
    // GPU B's 24576 MiB times 1048576 gives 25769803776 bytes. The sum of both cards would be
    // 32768 MiB, or 34359738368 bytes, so the memory of several GPUs is not added up.
    EXPECT_EQ(list.vram_bytes, 25769803776u);
    EXPECT_EQ(list.packs.size(), 7u);
  }
  (void)rig.run(list_packs(*rig.manager));
  // One line after three listings: the first two shared a probe in flight, and the third, started
  // after both had ended, ran no new one.
  EXPECT_EQ(testing::slurp(runs), "run\n");
}

TEST_F(PackGpuProbe, NoToolGivesVulkan) {
  // Leaves out the system folders that the fixture's PATH includes. The temp folder holds no
  // script in this test, so a machine with a real NVIDIA tool gives the same result.
  testing::ScopedEnv only{"PATH", bin.path().string()};
  auto list = rig.run(list_packs(*rig.manager));
  EXPECT_EQ(list.backend, "vulkan");
  // Without the tool the video memory is absent rather than 0, so a reader can tell unknown from
  // none.
  EXPECT_EQ(list.vram_bytes, std::nullopt);
  EXPECT_GT(list.ram_bytes, 0u);
  EXPECT_TRUE(list.free_bytes.has_value());
  EXPECT_FALSE(list.legacy_app_running);
  std::vector<std::string> ids;
  for (const auto& p : list.packs) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"sd-runtime", "image", "image-edit", "video", "video-audio",
                                           "video-audio-hd", "tinduro"}));
  // The rig's default hook reports no processes. Replacing it changes the very next listing, so
  // the process check is made anew while the GPU answer may be kept.
  rig.manager->running_programs = [] { return std::vector<process::RunningProgram>{{7, "/opt/old/tessivar"}}; };
  EXPECT_TRUE(rig.run(list_packs(*rig.manager)).legacy_app_running);
}

class PackRemoval : public ::testing::Test {
 protected:
  // No NVIDIA tool: the removal's installed tests use "vulkan".
  testing::TempDir bin;
  // Names only the empty temp folder, with no system folders behind it, so the backend cannot turn
  // into cuda on a machine that has the tool.
  testing::ScopedEnv path{"PATH", bin.path().string()};
  testing::PackRig rig;

  // Blocks the test thread until the removal ends on the rig's runtime, for at most 20 seconds
  // before the rig reports a failure.
  Removed remove(const std::string& id) { return rig.run(remove_pack(*rig.manager, id)); }
  // Builds the event lines a removal should send, one per id and in the same order: "video"
  // becomes pack.removed {"id":"video"}. Comparing them with the returned ids checks that the
  // result and the events agree.
  static std::vector<std::string> removed_events(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back("pack.removed {\"id\":\"" + id + "\"}");
    return out;
  }
  fs::path runtime_dir() const { return item_dir(rig.item("sd-runtime")); }
};

// Several reasons to refuse hold at the same time here, so each message shows which check comes
// first.
TEST_F(PackRemoval, RefusalsInOrderChangeNothing) {
  rig.complete_all("image", "lite");
  rig.claim("image");
  rig.manager->running_programs = [] { return std::vector<process::RunningProgram>{{7, "/opt/old/tessivar"}}; };
  struct Case {
    std::string id;
    std::string message;
  };
  // Ids are matched with their case, so "Image" is unknown although "image" exists. The runtime is
  // refused for what it is, before the running install or the older app is considered. "video" is
  // not installing, so it gets as far as the older app check.
  const std::vector<Case> cases = {
      {"nope", "Unknown pack."},
      {"Image", "Unknown pack."},
      {"sd-runtime", "The runtime is removed together with the last pack."},
      {"image", "Pause the install first."},  // before the older app
      {"video", "Close the old Tessivar app first. It uses the same pack files."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = remove(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(fs::exists(rig.target("image", "ae.safetensors")));
  EXPECT_FALSE(fs::exists(saved_path()));
}

// Removing a pack takes its add-on along first, and the runtime last once no pack needs it.
TEST_F(PackRemoval, DependentFirstThenThePackThenTheRuntime) {
  rig.complete_all("video-audio");
  // The add-on has only three bytes of a partial download and a paused entry, and that is enough
  // for it to be listed among the removed.
  rig.part("video-audio-hd", "ltx-2.3-spatial-upscaler-x2-1.1.safetensors", 3);
  rig.unpack_runtime("vulkan");
  ASSERT_TRUE(edit_saved(*rig.manager, [](records::Saved& s) {
    s.paused["video-audio-hd"] = std::nullopt;
    s.accepted["video-audio"] = "https://l";
  }));
  auto r = remove("video-audio");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::string>{"video-audio-hd", "video-audio", "sd-runtime"}));
  EXPECT_EQ(rig.events(), removed_events(*r));
  // The add-on keeps its files below this same folder, so its absence also shows that the partial
  // download went.
  EXPECT_FALSE(fs::exists(item_dir(rig.item("video-audio"))));
  EXPECT_FALSE(fs::exists(runtime_dir()));
  auto saved = load_saved(rig.manager->saved_file());
  EXPECT_TRUE(saved.paused.empty());
  EXPECT_EQ(saved.accepted.at("video-audio"), "https://l");  // acceptance stays

  // Nothing on disk: still removed, packs.json rewritten, announced.
  fs::remove(saved_path());
  auto again = remove("video");
  ASSERT_TRUE(again);
  // The runtime went with the removal above, so it is not listed or announced a second time.
  EXPECT_EQ(*again, std::vector<std::string>{"video"});
  EXPECT_EQ(rig.events(), removed_events({"video"}));
  EXPECT_TRUE(fs::exists(saved_path()));
}

TEST_F(PackRemoval, AnInstalledOrPausedPackKeepsTheRuntime) {
  rig.complete_all("image", "lite");
  rig.complete_all("video");
  rig.unpack_runtime("vulkan");
  auto r = remove("image");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"image"});
  EXPECT_TRUE(fs::exists(runtime_dir()));

  // The video pack only paused, not installed: the runtime still stays.
  remove_pack_files(rig.item("video"));
  rig.part("video", "wan2.2_vae.safetensors", 1);
  // The video pack now has one partial byte and a paused entry, while image-edit has an entry and
  // no files. Removing image-edit must clear its own entry and leave video's, which still holds
  // the runtime.
  ASSERT_TRUE(edit_saved(*rig.manager, [](records::Saved& s) {
    s.paused["video"] = std::nullopt;
    s.paused["image-edit"] = std::nullopt;
  }));
  r = remove("image-edit");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"image-edit"});
  EXPECT_TRUE(fs::exists(runtime_dir()));
  EXPECT_EQ(load_saved(rig.manager->saved_file()).paused, (records::PausedInstalls{{"video", std::nullopt}}));
  (void)rig.events();

  // The last one needing it: the runtime goes with it, announced last.
  r = remove("video");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"video", "sd-runtime"}));
  EXPECT_EQ(rig.events(), removed_events(*r));
  EXPECT_FALSE(fs::exists(runtime_dir()));
}

TEST_F(PackRemoval, TheToolsFoldersAreMovedAsideAndDeleted) {
  fs::path tool = item_dir(rig.item("tinduro"));
  EXPECT_EQ(tool, rig.home.path() / ".tessivar/tinduro");
  put(tool / "node/bin/node", "#!");
  put(tool / "node_modules/a/index.js", "x");
  // A node.old left from earlier already occupies that name, and a partial archive lies beside it.
  // Neither may stop the removal or outlive it, as the last check on the whole folder shows.
  put(tool / "node.old/stale", "x");
  put(tool / "node-v24.15.0-win-x64.zip.part", "12");
  auto r = remove("tinduro");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::vector<std::string>{"tinduro"});
  EXPECT_FALSE(fs::exists(tool));
}

TEST_F(PackRemoval, FoldersThatCannotGoEndTheRemoval) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  fs::path tool = item_dir(rig.item("tinduro"));
  put(tool / "node/bin/node", "#!");
  // Without write permission on the parent, its entries can be found but neither renamed nor
  // deleted.
  fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = remove("tinduro");
  // Permissions come back before the assertions, because a failing ASSERT returns at once and
  // would leave a folder that the cleanup cannot delete.
  fs::permissions(tool, fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not remove node. Close the apps that use it and try again.");
  EXPECT_TRUE(fs::exists(tool / "node/bin/node"));

  // The runtime folder that cannot be deleted: the pack's files are gone,
  // packs.json is written, and nothing is announced.
  rig.complete_all("image", "lite");
  put(runtime_dir() / "locked/sd-server", "#!");
  fs::permissions(runtime_dir() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  r = remove("image");
  fs::permissions(runtime_dir() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not remove the runtime: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(rig.target("image", "ae.safetensors")));
  EXPECT_TRUE(fs::exists(saved_path()));
  EXPECT_TRUE(rig.events().empty());
  // A second removal repeats the runtime step.
  r = remove("image");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"image", "sd-runtime"}));
}

TEST_F(PackRemoval, WaitsWhileAnInstallStartHoldsTheClaim) {
  rig.complete_all("video");
  // Takes the same permit the removal needs, standing in for an install start that is still at
  // work.
  runtime::Permit claim = rig.run(rig.manager->hold_files());
  ASSERT_TRUE(claim);
  auto pending = rig.start(remove_pack(*rig.manager, "video"));
  // The timeout is the expected outcome: the removal is still waiting, and the file check below
  // shows it deleted nothing beforehand.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(rig.target("video", "wan2.2_vae.safetensors")));
  claim.release();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(*pending.get());
  EXPECT_FALSE(fs::exists(rig.target("video", "wan2.2_vae.safetensors")));
}

// A caller that leaves while the removal waits for the claim: the failure
// says cancelled by its kind, and nothing is removed.
TEST_F(PackRemoval, ACancelledWaitForTheClaimFailsAsCancelled) {
  rig.complete_all("video");
  // This claim is held until the test ends, so only the cancellation can finish the removal's
  // wait.
  runtime::Permit claim = rig.run(rig.manager->hold_files());
  ASSERT_TRUE(claim);
  boost::asio::cancellation_signal signal;
  std::promise<std::optional<Removed>> ended;
  boost::asio::co_spawn(rig.io(), testing::boxed(remove_pack(*rig.manager, "video")),
                        boost::asio::bind_cancellation_slot(
                            signal.slot(), [&](std::exception_ptr, auto r) { ended.set_value(std::move(r)); }));
  // Runs once the removal waits: the thread takes its posts in order.
  boost::asio::post(rig.io(), [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  // The promise keeps its value, so it does not matter if the removal ended before the future is
  // taken.
  auto removed = ended.get_future();
  ASSERT_EQ(removed.wait_for(20s), std::future_status::ready);
  std::optional<Removed> r = removed.get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), (Failure{FailureKind::cancelled, "pack_failed", std::string(runtime::kCancelledMessage)}));
  EXPECT_TRUE(fs::exists(rig.target("video", "wan2.2_vae.safetensors")));
}

}  // namespace
}  // namespace tessivar::packs
