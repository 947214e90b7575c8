// The storage routes through the real service: the refusals of a move in
// their order (the busy look again once the flag is set among them), moves
// by rename and by copy with their events, log lines and location file, a
// failed copy rolled back, an abandoned request, the room check and the
// progress throttle as tables, and the storage report.
#include "storage_api/move.hpp"

#include "api/app_state.hpp"
#include "gpu/gpu.hpp"
#include "packs/manager.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "storage/move_record.hpp"
#include "storage/moving.hpp"
#include "support/engine_process.hpp"
#include "support/event_log.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using storage_api::Clock;

// A step of a move held until the test lets it go.
class Hold {
 public:
  // Every pass waits; the first one tells the test.
  void here() {
    if (!entered_once_.exchange(true)) entered_.set_value();
    (void)released_.wait_for(20s);
  }
  bool entered() { return entered_future_.wait_for(10s) == std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> entered_once_{false};
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// A clock that moves on by `step` each time it is read.
class SteppingClock {
 public:
  explicit SteppingClock(Clock::duration step) : step_(step) {}
  Clock::time_point operator()() { return now_ += step_; }

 private:
  Clock::duration step_;
  Clock::time_point now_{};
};

Json moving(std::optional<std::string> item, std::uint64_t copied, std::uint64_t total) {
  return {{"stage", "moving"}, {"item", item ? Json(*item) : Json()}, {"copied", copied}, {"total", total}};
}

class StorageMove : public ::testing::Test {
 protected:
  StorageMove() { hub = engine.add_client("hub"); }
  ~StorageMove() override { storage_api::move_seams() = {}; }

  // Whether this engine's data folder move is claimed.
  bool move_claimed() { return engine.state().data_move->moving(); }

  fs::path home_root() const { return engine.home() / ".tessivar"; }
  fs::path target() const { return other / "New"; }

  HttpReply move(const std::string& body, const std::string& secret) {
    return engine.call({"POST", "/engine/v1/storage/move", secret, {{"Content-Type", "application/json"}}, body, {}});
  }
  HttpReply move_to(const fs::path& root) { return move(Json{{"root", root.string()}}.dump(), hub); }
  static Json refusal(const HttpReply& reply) {
    auto body = Json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"] : body;
  }

  Json report(const std::string& secret) {
    auto reply = engine.get("/engine/v1/storage", secret);
    EXPECT_EQ(reply.status, 200);
    return Json::parse(reply.body);
  }
  Json report() { return report(hub); }

  // The storage.move events published so far.
  std::vector<Json> storage_events() {
    std::vector<Json> out;
    for (const auto& line : drain_events(events)) {
      constexpr std::string_view kKind = "storage.move ";
      if (line.starts_with(kKind)) out.push_back(Json::parse(line.substr(kKind.size())));
    }
    return out;
  }
  // The storage.move events up to the last of a move ("done" or "error").
  std::vector<Json> move_events() {
    for (int i = 0; i < 1000; ++i) {
      for (auto& e : storage_events()) seen.push_back(std::move(e));
      if (!seen.empty() && seen.back()["stage"] != "moving") break;
      std::this_thread::sleep_for(10ms);
    }
    return std::exchange(seen, {});
  }

  std::string engine_log() const { return slurp(home_root() / "engine" / "logs" / "engine.log"); }

  // The three folders of a layout with a few bytes each; their total.
  static std::uint64_t fill(const paths::Layout& layout) {
    put(layout.models / "m.gguf", "model");
    put(layout.packs / "p" / "pack.json", "{}");
    put(layout.runtime / "ollama", "#!");
    return 9;
  }
  static void expect_filled(const paths::Layout& layout) {
    EXPECT_EQ(slurp(layout.models / "m.gguf"), "model");
    EXPECT_EQ(slurp(layout.packs / "p" / "pack.json"), "{}");
    EXPECT_EQ(slurp(layout.runtime / "ollama"), "#!");
  }
  paths::Layout home_layout() const { return paths::layout_for(std::nullopt); }

  TempDir other;  // the second folder, on the same disk as the home
  TestEngine engine;
  std::string hub;
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);
  std::vector<Json> seen;
};

TEST_F(StorageMove, AnotherAppIsRefusedBeforeAnyFolderIsLookedAt) {
  auto reply = move(Json{{"root", target().string()}}.dump(), engine.add_client("quodex"));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(refusal(reply), (Json{{"code", "hub_only"}, {"message", "Only Tessivar Hub can do this."}}));
  EXPECT_FALSE(fs::exists(target()));
  // A body that does not read is answered first, as for every body.
  EXPECT_EQ(move(R"({"root":5})", engine.add_client("pallex")).status, 422);
}

TEST_F(StorageMove, RefusalsBeforeThePlan) {
  fill(home_layout());
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  const std::string same = "Tessivar already uses this folder.";
  const Case cases[] = {
      {R"({"root":"New"})", "invalid_folder", "Pick a full folder path, like D:\\Tessivar."},
      {R"({"root":"  New  "})", "invalid_folder", "Pick a full folder path, like D:\\Tessivar."},
      {"{}", "same_folder", same},
      {R"({"root":null})", "same_folder", same},
      {R"({"root":"   "})", "same_folder", same},
      {R"({"root":" \u3000 "})", "same_folder", same},
  };
  for (const auto& c : cases) {
    auto reply = move(c.body, hub);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(refusal(reply), (Json{{"code", c.code}, {"message", c.message}})) << c.body;
    EXPECT_FALSE(move_claimed());
  }
  expect_filled(home_layout());
  EXPECT_TRUE(storage_events().empty());
}

TEST_F(StorageMove, TheCurrentRootWrittenOtherwiseIsTheSameFolder) {
  const fs::path root = other / "T";
  ASSERT_TRUE(paths::save_location(root));
  for (const std::string& asked : {root.string(), root.string() + "/", (other / "" / "T").string(),
                                   other.path().string() + "//T", "  " + root.string() + "/./ "}) {
    auto reply = move_to(asked);
    EXPECT_EQ(reply.status, 400) << asked;
    EXPECT_EQ(refusal(reply)["code"], "same_folder") << asked;
  }
}

TEST_F(StorageMove, FilledOrNestedTargetsAreRefused) {
  fill(home_layout());
  put(target() / "Data" / "models" / ".keep", "");
  auto filled = move_to(target());
  EXPECT_EQ(filled.status, 400);
  EXPECT_EQ(refusal(filled),
            (Json{{"code", "target_not_empty"},
                  {"message", (target() / "Data" / "models").string() + " already has files. Pick an empty folder."}}));
  EXPECT_FALSE(move_claimed());

  const Json inside = {{"code", "target_not_empty"},
                       {"message", "The new folder cannot be inside the current one (or the other way round)."}};
  auto nested = move_to(home_layout().models / "sub");
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(refusal(nested), inside);
  EXPECT_FALSE(move_claimed());
  // Written elsewhere, but reached through a link into the models folder:
  // the copy would run into itself.
  fs::create_directory_symlink(home_layout().models, other / "into-models");
  auto linked = move_to(other / "into-models" / "linked");
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(refusal(linked), inside);
  EXPECT_FALSE(move_claimed());
  expect_filled(home_layout());
  EXPECT_FALSE(fs::exists(paths::home_root() / "location.json"));
  EXPECT_TRUE(storage_events().empty());
}

// What keeps a move away: a job, an active GPU lease, a pack install in its
// slot. Each is set up by `hold` and ended by dropping what it gives back.
struct BusyCase {
  const char* name;
  std::function<std::shared_ptr<void>(api::AppState&)> hold;
};
const BusyCase kBusyCases[] = {
    {"a job",
     [](api::AppState& s) {
       return std::make_shared<runtime::ActivityGuard>(s.lifecycle, runtime::ActivityGuard::Kind::Job);
     }},
    {"a GPU lease",
     [](api::AppState& s) {
       return std::make_shared<gpu::GpuTicket>(
           gpu::enqueue(s.gpu, gpu::GpuKind::Llm, gpu::GpuPriority::Interactive, "quodex", "chat", {}, false));
     }},
    {"a pack install",
     [](api::AppState& s) {
       s.packs->with_active([](std::optional<packs::ActiveInstall>& a) { a = packs::ActiveInstall{.id = "tool"}; });
       auto packs = s.packs;
       return std::shared_ptr<void>(
           nullptr, [packs](void*) { packs->with_active([](std::optional<packs::ActiveInstall>& a) { a.reset(); }); });
     }},
};

void expect_busy(const HttpReply& reply, const char* name) {
  EXPECT_EQ(reply.status, 409) << name;
  auto body = Json::parse(reply.body, nullptr, false);
  EXPECT_EQ(body["error"], (Json{{"code", "busy"}, {"message", storage_api::kBusyMessage}})) << name;
}

TEST_F(StorageMove, BusyWhileAJobALeaseOrAnInstallRuns) {
  fill(home_layout());
  for (const auto& c : kBusyCases) {
    auto held = c.hold(engine.state());
    expect_busy(move_to(target()), c.name);
    EXPECT_FALSE(move_claimed()) << c.name;
  }
  expect_filled(home_layout());
  EXPECT_TRUE(storage_events().empty());
}

// Work that begins between the first look and the flag would write into
// folders being moved: the look is taken again once the flag is set.
TEST_F(StorageMove, BusyLookedAtAgainOnceTheFlagIsSet) {
  fill(home_layout());
  for (const auto& c : kBusyCases) {
    std::shared_ptr<void> held;
    storage_api::move_seams().before_flag = [&] { held = c.hold(engine.state()); };
    expect_busy(move_to(target()), c.name);
    EXPECT_FALSE(move_claimed()) << c.name;
    held.reset();
  }
  expect_filled(home_layout());
  EXPECT_FALSE(fs::exists(target() / "Data"));
  EXPECT_TRUE(storage_events().empty());
}

TEST_F(StorageMove, ASecondRequestWhilePlanningIsMovingAndWhileMovingBusy) {
  std::uint64_t total = fill(home_layout());
  Hold planning;
  storage_api::move_seams().planning = [&] { planning.here(); };
  std::future<HttpReply> first = std::async(std::launch::async, [&] { return move_to(target()); });
  ASSERT_TRUE(planning.entered());
  auto second = move_to(other / "Else");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(refusal(second), (Json{{"code", "moving"}, {"message", "A move is already running."}}));

  Hold renaming;
  storage_api::move_seams().rename = [&](const fs::path& from, const fs::path& to) {
    renaming.here();
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  planning.release();
  EXPECT_EQ(first.get().body, (Json{{"bytes", total}, {"started", true}}).dump());
  ASSERT_TRUE(renaming.entered());
  // Recorded before the first folder moved, for a start after a kill.
  auto record = storage::read_move_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->target, target());
  EXPECT_EQ(record->folders.size(), 3u);
  EXPECT_EQ(record->created, (std::vector<fs::path>{target() / "Data"}));
  expect_busy(move_to(other / "Else"), "the move task's job");
  EXPECT_TRUE(move_claimed());
  EXPECT_EQ(report()["moving"], true);
  renaming.release();
  EXPECT_EQ(move_events().back()["stage"], "done");
  EXPECT_FALSE(fs::exists(storage::move_record_file()));
  EXPECT_FALSE(move_claimed());
  EXPECT_EQ(report()["moving"], false);
}

TEST_F(StorageMove, AnAbandonedRequestLeavesTheFlagClear) {
  fill(home_layout());
  Hold planning;
  storage_api::move_seams().planning = [&] { planning.here(); };
  {
    Connection c(engine.port());
    std::string body = Json{{"root", target().string()}}.dump();
    ASSERT_TRUE(c.send(render(
        {"POST", "/engine/v1/storage/move", hub, {{"Content-Type", "application/json"}}, body, {}}, engine.port())));
    ASSERT_TRUE(planning.entered());
  }
  // The server sees the close and cancels the request while its plan runs.
  std::this_thread::sleep_for(500ms);
  planning.release();
  for (int i = 0; i < 500 && move_claimed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(move_claimed());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(storage_events().empty());
  expect_filled(home_layout());
  EXPECT_FALSE(fs::exists(paths::home_root() / "location.json"));
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);
}

TEST_F(StorageMove, ThreeFoldersByRename) {
  std::uint64_t total = fill(home_layout());
  // A clock that stands still: only the first event and the last, whose
  // copied equals the total, pass the throttle.
  storage_api::move_seams().now = [] { return Clock::time_point{}; };
  auto reply = move_to(target());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, (Json{{"bytes", total}, {"started", true}}).dump());
  EXPECT_EQ(move_events(), (std::vector<Json>{moving(std::nullopt, 0, total),
                                              moving("models", 0, total),
                                              moving("runtime", total, total),
                                              {{"stage", "done"}, {"root", target().string()}}}));
  EXPECT_FALSE(move_claimed());
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);

  paths::Layout moved = paths::layout_for(target());
  expect_filled(moved);
  EXPECT_EQ(moved.models, target() / "Data" / "models");
  EXPECT_FALSE(fs::exists(home_layout().models));
  EXPECT_FALSE(fs::exists(home_layout().runtime));
  // The engine uses the new folders at once.
  EXPECT_EQ(paths::models_dir(), moved.models);
  EXPECT_EQ(paths::runtime_dir(), moved.runtime);
  // The location names the root and the folder the move made in it.
  EXPECT_EQ(slurp(home_root() / "location.json"), "{\n  \"root\": " + Json(target().string()).dump() +
                                                      ",\n  \"created\": [" +
                                                      Json((target() / "Data").string()).dump() + "]\n}");
  EXPECT_EQ(paths::location_created(), std::vector<fs::path>{target() / "Data"});
  EXPECT_NE(engine_log().find("storage: moved 9 bytes to " + target().string() + "\n"), std::string::npos);

  Json r = report();
  EXPECT_EQ(r["root"], target().string());
  EXPECT_EQ(r["dataDir"], (target() / "Data").string());
  EXPECT_EQ(r["appsDir"], (target() / "Apps").string());
  EXPECT_EQ(r["defaultDataDir"], home_root().string());
  EXPECT_EQ(r["items"], (Json{{{"bytes", 5}, {"key", "models"}, {"path", moved.models.string()}},
                              {{"bytes", 2}, {"key", "packs"}, {"path", moved.packs.string()}},
                              {{"bytes", 2}, {"key", "runtime"}, {"path", moved.runtime.string()}}}));
  EXPECT_TRUE(r["free"].is_number_unsigned());
}

TEST_F(StorageMove, BackToTheDefaultFolder) {
  const fs::path old_root = other / "Old";
  ASSERT_TRUE(paths::save_location(old_root));
  std::uint64_t total = fill(paths::layout_for(old_root));
  auto reply = move("{}", hub);
  EXPECT_EQ(reply.body, (Json{{"bytes", total}, {"started", true}}).dump());
  EXPECT_EQ(move_events().back(), (Json{{"stage", "done"}, {"root", nullptr}}));
  expect_filled(home_layout());
  EXPECT_FALSE(fs::exists(home_root() / "location.json"));
  EXPECT_EQ(paths::read_location(), std::nullopt);
  EXPECT_EQ(paths::models_dir(), home_layout().models);
  EXPECT_NE(engine_log().find("storage: moved 9 bytes to the default folder\n"), std::string::npos);
  EXPECT_EQ(report()["root"], nullptr);
}

// The way back removes the Data folder the move into the root made, once it
// is empty, and never one the user had there; the chosen folder stays.
TEST_F(StorageMove, TheWayBackRemovesOnlyTheDataFolderTheMoveMade) {
  const struct {
    const char* name;
    bool users_data;    // a Data folder there before the first move
    bool left_behind;   // a file the user put in Data meanwhile
  } cases[] = {{"made by the move", false, false}, {"the user's", true, false}, {"holding a file", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = other / c.name;
    fs::create_directories(root);
    if (c.users_data) fs::create_directories(root / "Data");
    fill(home_layout());
    ASSERT_EQ(move_to(root).status, 200);
    ASSERT_EQ(move_events().back()["stage"], "done");
    expect_filled(paths::layout_for(root));
    if (c.left_behind) put(root / "Data" / "notes.txt", "mine");

    ASSERT_EQ(move("{}", hub).status, 200);
    ASSERT_EQ(move_events().back()["stage"], "done");
    expect_filled(home_layout());
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(fs::exists(root / "Data"), c.users_data || c.left_behind);
    if (c.left_behind) EXPECT_EQ(slurp(root / "Data" / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(home_root() / "location.json"));
  }
}

// From one chosen root to another, the first one's Data folder goes too.
TEST_F(StorageMove, ARootToRootMoveRemovesTheFirstDataFolder) {
  const fs::path first = other / "First";
  const fs::path second = other / "Second";
  fill(home_layout());
  ASSERT_EQ(move_to(first).status, 200);
  ASSERT_EQ(move_events().back()["stage"], "done");
  ASSERT_EQ(move_to(second).status, 200);
  ASSERT_EQ(move_events().back()["stage"], "done");
  expect_filled(paths::layout_for(second));
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_FALSE(fs::exists(first / "Data"));
  EXPECT_EQ(paths::location_created(), std::vector<fs::path>{second / "Data"});
}

TEST_F(StorageMove, NothingToMoveStillNamesTheRoot) {
  auto reply = move_to(target());
  EXPECT_EQ(reply.body, R"({"bytes":0,"started":true})");
  EXPECT_EQ(move_events(),
            (std::vector<Json>{moving(std::nullopt, 0, 0), {{"stage", "done"}, {"root", target().string()}}}));
  EXPECT_EQ(paths::read_location(), target());
}

// Every rename fails as it does across disks, so each folder is copied.
std::error_code across_disks(const fs::path&, const fs::path&) {
  return std::make_error_code(std::errc::cross_device_link);
}

TEST_F(StorageMove, AcrossDisksTheFoldersAreCopiedInChunks) {
  paths::Layout home = home_layout();
  put(home.models / "m.bin", "");
  fs::resize_file(home.models / "m.bin", 10 * 1024 * 1024);  // three chunks
  fs::create_symlink("m.bin", home.models / "latest");
  put(home.packs / "p" / "pack.json", "{}");
  put(home.runtime / "ollama", "#!");
  const std::uint64_t total = 10 * 1024 * 1024 + 4;
  storage_api::move_seams().rename = across_disks;
  // 100 ms a read: a progress event every third call, the last one always.
  storage_api::move_seams().now = SteppingClock(100ms);

  auto reply = move_to(target());
  EXPECT_EQ(reply.body, (Json{{"bytes", total}, {"started", true}}).dump());
  EXPECT_EQ(move_events(), (std::vector<Json>{moving(std::nullopt, 0, total),
                                              moving("models", 0, total),
                                              moving("models", 10 * 1024 * 1024, total),
                                              moving("runtime", total - 2, total),
                                              moving("runtime", total, total),
                                              {{"stage", "done"}, {"root", target().string()}}}));

  paths::Layout moved = paths::layout_for(target());
  EXPECT_EQ(fs::file_size(moved.models / "m.bin"), 10u * 1024 * 1024);
  EXPECT_TRUE(fs::is_symlink(moved.models / "latest"));
  EXPECT_EQ(fs::read_symlink(moved.models / "latest"), "m.bin");
  EXPECT_EQ(slurp(moved.packs / "p" / "pack.json"), "{}");
  EXPECT_EQ(slurp(moved.runtime / "ollama"), "#!");
  // The old copies go once the location names the new root.
  EXPECT_FALSE(fs::exists(home.models));
  EXPECT_FALSE(fs::exists(home.packs));
  EXPECT_FALSE(fs::exists(home.runtime));
  EXPECT_EQ(paths::read_location(), target());
}

TEST_F(StorageMove, AFailedCopyIsRolledBack) {
  std::uint64_t total = fill(home_layout());
  paths::Layout moved = paths::layout_for(target());
  // The models folder is renamed; the packs folder goes across disks, and
  // its copy meets a folder where it writes pack.json.
  storage_api::move_seams().rename = [&](const fs::path& from, const fs::path& to) {
    if (to != moved.packs) {
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    }
    fs::create_directories(to / "p" / "pack.json");
    return across_disks(from, to);
  };

  auto reply = move_to(target());
  EXPECT_EQ(reply.body, (Json{{"bytes", total}, {"started", true}}).dump());
  std::vector<Json> seen = move_events();
  const std::string message =
      "Could not write " + (moved.packs / "p" / "pack.json").string() + ": Is a directory (os error 21)";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Json{{"stage", "error"}, {"message", message}}));
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i]["stage"], "moving");
  EXPECT_FALSE(move_claimed());
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);

  expect_filled(home_layout());
  EXPECT_FALSE(fs::exists(moved.models));
  EXPECT_FALSE(fs::exists(moved.packs));
  EXPECT_FALSE(fs::exists(moved.runtime));
  // The folders the move made go too; the target itself is the request's.
  EXPECT_TRUE(fs::is_directory(target()));
  EXPECT_TRUE(fs::is_empty(target()));
  EXPECT_FALSE(fs::exists(storage::move_record_file()));
  EXPECT_FALSE(fs::exists(home_root() / "location.json"));
  EXPECT_EQ(paths::models_dir(), home_layout().models);
  EXPECT_NE(engine_log().find("storage: move failed: " + message + "\n"), std::string::npos);
  EXPECT_EQ(report()["root"], nullptr);
}

// A file where a folder would go is the user's: the copy that fails on it
// does not delete it.
TEST_F(StorageMove, AFileInTheTargetsPlaceIsKept) {
  fill(home_layout());
  paths::Layout moved = paths::layout_for(target());
  put(moved.packs, "notes");
  storage_api::move_seams().rename = across_disks;
  EXPECT_EQ(move_to(target()).status, 200);
  EXPECT_EQ(move_events().back()["stage"], "error");
  EXPECT_EQ(slurp(moved.packs), "notes");
  expect_filled(home_layout());
  EXPECT_FALSE(fs::exists(moved.models));
}

// The engine killed with a move half done, after a folder was renamed into
// the target or in the middle of its copy there: the next start puts every
// folder back, the target is empty again, and a retry to it goes through.
TEST(StorageMoveKilled, TheNextStartPutsTheFoldersBackAndARetryGoesThrough) {
  for (const bool copying : {false, true}) {
    SCOPED_TRACE(copying ? "killed in a copy" : "killed after a rename");
    EngineHome home;
    TempDir other;
    const fs::path target = other / "New";
    const fs::path root = home.path / ".tessivar";
    const paths::Layout now{root / "models", root / "packs", root / "engine" / "runtime"};
    const paths::Layout next = paths::layout_for(target);
    put(now.models / "a.gguf", "first");
    put(now.models / "b.gguf", "second");
    put(now.packs / "p" / "pack.json", "{}");
    put(now.runtime / "ollama", "#!");
    auto expect_home_filled = [&] {
      EXPECT_EQ(slurp(now.models / "a.gguf"), "first");
      EXPECT_EQ(slurp(now.models / "b.gguf"), "second");
      EXPECT_EQ(slurp(now.packs / "p" / "pack.json"), "{}");
      EXPECT_EQ(slurp(now.runtime / "ollama"), "#!");
    };
    const std::string hub = hub_secret(home);
    const RequestSpec move{"POST",
                           "/engine/v1/storage/move",
                           hub,
                           {{"Content-Type", "application/json"}},
                           Json{{"root", target.string()}}.dump(),
                           {}};
    const fs::path fifo = other / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
      ScopedEnv hold("TESSIVAR_TEST_MOVE_HOLD", fifo.string());
      ScopedEnv copy("TESSIVAR_TEST_MOVE_COPY", copying ? "1" : nullptr);
      ServingEngine engine(home, nullptr, {"serve", "--stay"});
      ASSERT_NE(engine.port, 0) << home.log();
      HttpReply started = call(engine.port, move);
      ASSERT_EQ(started.status, 200) << started.body;
      // The fifo opens for writing once the worker waits on it, with the
      // first folder renamed or the first file of its copy written.
      int writer = -1;
      for (int i = 0; i < 2000 && writer < 0; ++i) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(10ms);
      }
      ASSERT_GE(writer, 0) << home.log();
      EXPECT_TRUE(fs::exists(root / "move.json"));
      EXPECT_TRUE(fs::is_directory(next.models));
      EXPECT_EQ(fs::exists(now.models), copying);
      ::kill(engine.pid, SIGKILL);
      engine.finish(20s);
      ::close(writer);
    }
    EXPECT_FALSE(fs::exists(root / "location.json"));

    fs::remove(root / "engine" / "logs" / "engine.log");
    ServingEngine again(home, nullptr, {"serve", "--stay"});
    ASSERT_NE(again.port, 0) << home.log();
    EXPECT_NE(home.log().find("storage: the move to " + target.string() +
                              " was cut off; its folders are back in their places\n"),
              std::string::npos)
        << home.log();
    expect_home_filled();
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_FALSE(fs::exists(root / "move.json"));

    HttpReply retry = call(again.port, move);
    EXPECT_EQ(retry.status, 200) << retry.body;
    EXPECT_EQ(Json::parse(retry.body, nullptr, false)["started"], true) << retry.body;
    for (int i = 0; i < 1000 && (fs::exists(root / "move.json") || !fs::exists(root / "location.json")); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(next.models / "a.gguf"), "first");
    EXPECT_EQ(slurp(next.runtime / "ollama"), "#!");
    EXPECT_FALSE(fs::exists(now.models));
    ::kill(again.pid, SIGINT);
    EXPECT_EQ(again.finish(20s).status, 0) << home.log();
  }
}

TEST(MoveRoom, CopiesToAnotherDiskMustFitWithTheirMargin) {
  struct Case {
    std::uint64_t cross;
    std::optional<std::uint64_t> free;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {10'000'000'000, 11'000'000'000, "Not enough space: 10.0 GB to move, 11.0 GB free there."},
      {10'000'000'000, 11'273'741'823, "Not enough space: 10.0 GB to move, 11.3 GB free there."},
      {10'000'000'000, 11'273'741'824, std::nullopt},  // 2 % and 1 GiB on top: just fits
      {10'000'000'000, std::nullopt, std::nullopt},    // free space unknown: go ahead
      {0, 0, std::nullopt},
      {UINT64_MAX, UINT64_MAX, std::nullopt},  // the sum sticks at the largest value
      {1, 0, "Not enough space: 0.0 GB to move, 0.0 GB free there."},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_api::space_refusal(c.cross, c.free), c.refusal) << c.cross;
}

TEST(MoveRoom, FoldersOnTheTargetsDiskCountNothing) {
  TempDir a;
  TempDir b;
  fs::create_directories(a / "models");
  const storage::Move moves[] = {{a / "models", b / "Data" / "models", "models", 5'000'000'000}};
  EXPECT_EQ(storage_api::cross_disk_bytes(moves, b.path()), 0u);
  EXPECT_EQ(storage_api::cross_disk_bytes({}, b.path()), 0u);
}

TEST(MoveProgress, AtMostOneEventPer250MsAndTheLastAlways) {
  struct Case {
    const char* name;
    Clock::duration since_last;  // negative: the clock went back
    std::uint64_t copied;
    bool published;
  };
  const Case cases[] = {
      {"under 250 ms", 249ms, 5, false},
      {"250 ms", 250ms, 5, true},
      {"a clock that went back counts as no time", -5s, 5, false},
      {"copied equal to total, at once", 0ms, 10, true},
      {"copied equal to total, the clock gone back", -5s, 10, true},
  };
  runtime::EventBus bus;
  for (const auto& c : cases) {
    auto sub = runtime::subscribe(bus);
    const Clock::time_point last = Clock::time_point{} + 10s;
    Clock::time_point kept = last;
    storage_api::publish_move_progress(kept, bus, c.copied, 10, "packs", last + c.since_last);
    auto out = drain_events(sub);
    if (!c.published) {
      EXPECT_TRUE(out.empty()) << c.name;
      EXPECT_EQ(kept, last) << c.name;
      continue;
    }
    EXPECT_EQ(out, (std::vector<std::string>{"storage.move " + moving("packs", c.copied, 10).dump()})) << c.name;
    EXPECT_EQ(kept, last + c.since_last) << c.name;
  }
}

using StorageReport = StorageMove;

TEST_F(StorageReport, NeverMovedAndOpenToEveryApp) {
  put(home_layout().models / "a" / "b.gguf", "12345");
  Json r = report(engine.add_client("quodex"));
  EXPECT_EQ(r["root"], nullptr);
  EXPECT_EQ(r["appsDir"], nullptr);
  EXPECT_EQ(r["dataDir"], home_root().string());
  EXPECT_EQ(r["defaultDataDir"], home_root().string());
  EXPECT_EQ(r["moving"], false);
  // Missing folders are there with 0 bytes, always in this order.
  EXPECT_EQ(r["items"],
            (Json{{{"bytes", 5}, {"key", "models"}, {"path", (home_root() / "models").string()}},
                  {{"bytes", 0}, {"key", "packs"}, {"path", (home_root() / "packs").string()}},
                  {{"bytes", 0}, {"key", "runtime"}, {"path", (home_root() / "engine" / "runtime").string()}}}));
  auto disk = storage::disk_for(home_root());
  ASSERT_TRUE(disk);
  EXPECT_EQ(r["free"].is_number_unsigned(), true);

  ASSERT_TRUE(r["drives"].is_array());
  ASSERT_FALSE(r["drives"].empty());
  std::string last_name;
  bool holds_data = false;
  for (const auto& d : r["drives"]) {
    EXPECT_EQ(d.size(), 5u);
    EXPECT_GT(d["total"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(d["removable"].is_boolean());
    std::string name = d["name"];
    EXPECT_LT(last_name, name);  // sorted by name, each once
    last_name = name;
    if (d["mount"] == disk->mount.string()) holds_data = true;
  }
  EXPECT_TRUE(holds_data);
}

TEST_F(StorageReport, AFolderNameThatIsNotUtf8) {
  const fs::path odd = other / "caf\xff";
  fs::create_directories(odd);
  ScopedEnv home("HOME", odd.string());
  paths::reset_location_cache_for_tests();
  Json r = report();
  const std::string shown = other.path().string() + "/caf\xEF\xBF\xBD/.tessivar";
  EXPECT_EQ(r["defaultDataDir"], shown);
  EXPECT_EQ(r["dataDir"], shown);
  EXPECT_EQ(r["items"][0]["path"], shown + "/models");
  paths::reset_location_cache_for_tests();
}

}  // namespace
}  // namespace tessivar::testing
