// The runtime installer end to end against a TLS release double: the
// download with and without a length, its failures, the guard on redirects,
// its size cap and the partial file, unpacking (where the program lies,
// entries that climb out, a data folder reached through a link), the reuse
// of a legacy copy by its program digest, two installs at once and the
// order of the events. The rules for each entry are ollama_install_test's.
#include "runtime_api/install.hpp"

#include "api/app_state.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "doubles/release_host_double.hpp"
#include "json/value.hpp"
#include "net/guard.hpp"
#include "ollama/install.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "storage/moving.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "support/tgz.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kArchive = "ollama-linux-amd64.tgz";
// The double serves and counts requests under this path. Its last part equals kArchive, the name
// the downloaded file has on disk.
constexpr const char* kPath = "/ollama/ollama/releases/download/v0.35.1/ollama-linux-amd64.tgz";
// The reuse test hashes these same bytes, so the legacy copy can match the program digest exactly.
const std::string kProgram = "#!/bin/sh\necho runtime\n";

// The program and a filler file, big enough to arrive in several pieces.
std::string padded_archive(std::size_t filler) {
  return tgz({{"ollama", kProgram}, {"pad", std::string(filler, 'p')}});
}

// Gives the lower-case hex form that the install settings take for the archive and program
// digests.
std::string hex_sha256(std::string_view data) { return crypto::hex(crypto::sha256(data)); }

using Serving = doubles::ReleaseServing;

// Drives the installer through the engine's own route while the double answers over TLS. A test
// calls start, then serve, then install, and reads the outcome from the events, because the route
// replies before the work is done.
class InstallTest : public ::testing::Test {
 protected:
  // The host policy is global and not tied to an engine, so one left behind would also rule the
  // downloads of later tests. TearDown runs even after a failed ASSERT.
  void TearDown() override { net_guard::set_host_policy(nullptr); }

  void serve(Serving s) { release.serve(kPath, std::move(s)); }
  int served() { return release.requests(kPath); }
  std::string url(const std::string& host = "localhost") const { return release.url(kPath, host); }
  // A fresh engine with these settings; its events are collected.
  void start(std::string archive_digest, std::string program_digest = {}, std::uint64_t archive_size = 0) {
    // The subscription came from the old engine's events, so it is dropped before that engine is.
    sub.reset();
    engine.reset();
    TestEngineOptions o;
    o.runtime_install =
        ollama::InstallSettings{url(), kArchive, std::move(archive_digest), std::move(program_digest), archive_size};
    engine = std::make_unique<TestEngine>(std::move(o));
    secret = engine->add_client("hub");
    // Subscribing before any install is requested means that no event can be missed between the
    // request and the first read.
    sub.emplace(runtime::subscribe(engine->state().events));
  }
  HttpReply install() { return engine->call(RequestSpec{"POST", "/engine/v1/runtime/install", secret, {}, {}, {}}); }
  // The install events up to the first "done" or "error".
  Json events(std::chrono::milliseconds limit = 10s) {
    Json out = Json::array();
    // Polls until a closing event or the time limit. On a timeout it returns what has come so far,
    // perhaps nothing, so callers check the size before using front() or back(). Events after the
    // closing one stay queued for the next call.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      while (auto next = sub->try_read())
        if (auto* e = std::get_if<runtime::EngineEvent>(&*next))
          if (e->kind == "runtime.install") {
            out.push_back(e->data);
            if (e->data["stage"] == "done" || e->data["stage"] == "error") return out;
          }
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }
  // Reduces the events to their stage names, for tests where the other fields vary or do not
  // matter.
  static Json stages(const Json& events) {
    Json out = Json::array();
    for (const auto& e : events) out.push_back(e["stage"]);
    return out;
  }
  bool installing() { return engine->state().runtime->installing.load(); }

  doubles::ReleaseHostDouble release{{"localhost", "evil.test"}};
  // The order of the members counts: the double makes the certificate file that this variable
  // names, and the variable is set before any engine exists. Destruction runs the other way, so
  // the engine is gone before the variable is restored.
  ScopedEnv bundle{"CURL_CA_BUNDLE", release.ca_file().string()};
  std::unique_ptr<TestEngine> engine;
  std::string secret;
  std::optional<runtime::EventSubscription> sub;
};

TEST_F(InstallTest, DownloadsChecksAndUnpacks) {
  ASSERT_TRUE(release.ok()) << "openssl could not make the test certificates";
  const std::string top = tgz({{"ollama", kProgram}, {"lib/ollama/libggml.so", "lib"}});
  const std::string in_bin = tgz({{"bin/ollama", kProgram}, {"lib/ollama/libggml.so", "lib"}});
  const std::string deeper = tgz({{"ollama-linux/bin/ollama", kProgram}});
  const std::string climbing = tgz({{"bin/ollama", kProgram}, {"../escape", "x"}});
  // The link's own name stays inside the folder; it is the target that climbs out, so checking
  // names alone would let it through.
  const std::string hard_climbing =
      tgz({{"bin/ollama", kProgram}, {"bin/escape", "../../escape", TarItem::Kind::kHardLink}});
  // The whole expected sequence for a failure before unpacking: one error event, with no
  // "extracting" ahead of it.
  auto error = [](std::string text) { return Json::array({{{"error", text}, {"stage", "error"}}}); };
  // A case lists either plain stage names or complete events; the failures use complete events so
  // that their exact text is checked as well.
  const struct {
    const char* name;
    Serving serving;
    std::string digest;  // of the archive, as the build says
    Json stages;         // every event's stage in order, or the whole events
    bool installed;
  } cases[] = {
      {"the program at the top, with a length", {200, top}, hex_sha256(top), Json{"extracting", "done"}, true},
      {"the program in bin/, no length", {200, in_bin, false}, hex_sha256(in_bin), Json{"extracting", "done"}, true},
      {"the program deeper",
       {200, deeper},
       hex_sha256(deeper),
       Json{{{"stage", "extracting"}}, {{"error", std::string(ollama::kNoProgram)}, {"stage", "error"}}},
       false},
      {"an entry that climbs out",
       {200, climbing},
       hex_sha256(climbing),
       Json{{{"stage", "extracting"}},
            {{"error", "Could not extract the runtime: refused the entry ../escape."}, {"stage", "error"}}},
       false},
      // The refusal names the entry after its path was replaced in the entry.
      {"a hard link that climbs out",
       {200, hard_climbing},
       hex_sha256(hard_climbing),
       Json{{{"stage", "extracting"}},
            {{"error", "Could not extract the runtime: refused the entry bin/escape."}, {"stage", "error"}}},
       false},
      {"a 404", {404, ""}, hex_sha256(top), error("The download failed (HTTP 404)."), false},
      {"a digest that differs", {200, top}, hex_sha256("other"), error(std::string(ollama::kDigestMismatch)), false},
      {"no digest in the build", {200, top}, "", error(std::string(ollama::kNoArchiveDigest)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.digest);
    serve(c.serving);
    auto reply = install();
    // The route accepts the request even in the cases that fail, so a failure shows only in the
    // events.
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, R"({"installing":true})");
    Json seen = events();
    // A string at the front marks a list of stage names; an object marks complete events.
    if (c.stages.front().is_string()) EXPECT_EQ(stages(seen), c.stages) << seen;
    else EXPECT_EQ(seen, c.stages);
    EXPECT_EQ(ollama::is_installed(), c.installed);
    const fs::path dir = paths::runtime_dir();
    EXPECT_FALSE(fs::exists(dir / kArchive));  // removed after unpacking or a bad digest
    EXPECT_FALSE(fs::exists(dir / "ollama-v0.35.1.staging"));
    // The "../escape" entry, had it been followed out of the runtime folder, would have landed
    // here.
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
    if (c.digest.empty()) EXPECT_EQ(served(), 0);  // refused before any download
    // The closing event can arrive before the task clears its flag, so the flag gets up to two
    // seconds.
    for (auto end = std::chrono::steady_clock::now() + 2s; installing() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(installing());
    if (c.installed) {
      EXPECT_EQ(mode_of(ollama::runtime_folder()), 0700u);
      // Once in place the route only says so.
      auto again = install();
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.body, R"({"installed":true})");
      // Still one request, so the second call to the route did not download again.
      EXPECT_EQ(served(), 1);
    }
  }
}

TEST_F(InstallTest, ProgressCarriesTheLengthOrNull) {
  ASSERT_TRUE(release.ok());
  const std::string archive = padded_archive(200000);
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "with a length" : "chunked");
    start(hex_sha256(archive));
    Serving s{200, archive, length};
    // Four pieces with pauses between them give the installer time to report progress before the
    // download is complete.
    s.pieces = 4;
    s.pause = 150ms;
    serve(s);
    ASSERT_EQ(install().status, 202);
    Json seen = events();
    // At least one "downloading" event, then "extracting" and "done".
    ASSERT_GE(seen.size(), 3u) << seen;
    EXPECT_EQ(seen[0]["stage"], "downloading");
    EXPECT_EQ(seen[0]["total"], length ? Json(archive.size()) : Json(nullptr));
    EXPECT_EQ(stages(seen).back(), "done");
    EXPECT_EQ(seen[seen.size() - 2]["stage"], "extracting");
    // Starting from 0 requires the first event to report some bytes already. Each later one must
    // report more, and none may exceed the archive's size.
    std::uint64_t last = 0;
    for (const auto& e : seen)
      if (e["stage"] == "downloading") {
        EXPECT_GT(e["received"].get<std::uint64_t>(), last);
        last = e["received"].get<std::uint64_t>();
        EXPECT_LE(last, archive.size());
      }
  }
}

TEST_F(InstallTest, InterruptedAndRedirectedDownloadsFail) {
  ASSERT_TRUE(release.ok());
  const std::string archive = padded_archive(100000);
  start(hex_sha256(archive));
  // A link planted where the partial file goes is replaced, never written
  // through; the file's mode comes from its creation alone.
  OpenUmask open_umask;
  TempDir outside;
  put(outside / "victim", "keep");
  const fs::path part = paths::runtime_dir() / (std::string(kArchive) + ".part");
  // No install has run yet, so the folder may be absent and the link needs it.
  fs::create_directories(part.parent_path());
  fs::create_symlink(outside / "victim", part);
  // Sent without a length and broken off before its end, in four pieces 20 ms apart, so a partial
  // file is left to inspect.
  Serving cut{200, archive, false, true, 4, 20ms};
  serve(cut);
  ASSERT_EQ(install().status, 202);
  Json seen = events();
  ASSERT_FALSE(seen.empty());
  std::string text = seen.back().value("error", "");
  EXPECT_TRUE(text.starts_with("The download was interrupted: ")) << text;
  // symlink_status does not follow links, so this holds only if the planted link itself was
  // replaced by a real file. A plain status call would also accept the link to the victim.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(part)));
  EXPECT_EQ(mode_of(part), 0600u);
  EXPECT_EQ(slurp(outside / "victim"), "keep");

  // Every redirect target is put to the guard.
  net_guard::set_host_policy(
      std::make_shared<net_guard::HostPolicy>([](const std::string& h) { return h != "evil.test"; }));
  Serving moved;
  // The double also answers to this name, and the policy above allows every other host, so the
  // name is what gets the redirect refused. The error has to mention it.
  moved.redirect = url("evil.test");
  serve(moved);
  ASSERT_EQ(install().status, 202);
  seen = events();
  ASSERT_FALSE(seen.empty());
  text = seen.back().value("error", "");
  EXPECT_TRUE(text.starts_with("The download failed: ")) << text;
  EXPECT_NE(text.find("evil.test"), std::string::npos) << text;
  EXPECT_FALSE(ollama::is_installed());
}

TEST_F(InstallTest, ADownloadPastTheArchiveSizeStops) {
  ASSERT_TRUE(release.ok());
  // Not an archive at all, yet with the build's digest: only the size stops it.
  const std::string body(ollama::kDownloadSlack + 100'000, 'x');
  const std::uint64_t size = 1000;
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "refused by its length" : "cut while chunked");
    start(hex_sha256(body), {}, size);
    Serving s{200, body, length};
    s.pieces = 4;
    serve(s);
    ASSERT_EQ(install().status, 202);
    Json seen = events();
    ASSERT_FALSE(seen.empty());
    // Only the last event is compared, because a download that is cut while running may have
    // reported progress first.
    EXPECT_EQ(seen.back(), (Json{{"error", std::string(ollama::kDownloadTooLarge)}, {"stage", "error"}}));
    EXPECT_FALSE(ollama::is_installed());
    std::error_code ec;
    // The error code covers the case where no partial file exists, as when the length alone was
    // enough to refuse. A file that is there may not exceed the limit.
    auto kept = fs::file_size(paths::runtime_dir() / (std::string(kArchive) + ".part"), ec);
    if (!ec) EXPECT_LE(kept, size + ollama::kDownloadSlack);
  }
}

// The extraction refuses paths with links in them; the data folder's own
// path may have one.
TEST_F(InstallTest, InstallsIntoADataFolderReachedThroughALink) {
  ASSERT_TRUE(release.ok());
  const std::string archive = tgz({{"bin/ollama", kProgram}, {"lib/ollama/libggml.so", "lib"}});
  start(hex_sha256(archive));
  TempDir elsewhere;
  const fs::path dir = paths::runtime_dir();
  // The real folder has to make way, since a link cannot be created over an existing name.
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  fs::create_directory_symlink(elsewhere.path(), dir);
  serve({200, archive});
  ASSERT_EQ(install().status, 202);
  Json seen = events();
  EXPECT_EQ(stages(seen), (Json{"extracting", "done"})) << seen;
  EXPECT_TRUE(ollama::is_installed());
  // Looking through the link's target, not through the data folder's path, proves that the files
  // really landed behind the link.
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "ollama-v0.35.1/lib/ollama/libggml.so"));
}

TEST_F(InstallTest, ReusesALegacyCopyOnlyOfTheTrustedProgram) {
  ASSERT_TRUE(release.ok());
  const std::string archive = tgz({{"ollama", kProgram}});
  // Builds the copy under the home root, in a folder with the same version name, with a library
  // beside the program so that the test can see whether the whole tree was taken over.
  auto put_legacy = [] {
    fs::path legacy = paths::home_root() / "runtime" / "ollama-v0.35.1";
    fs::create_directories(legacy / "lib");
    std::ofstream(legacy / "ollama", std::ios::binary) << kProgram;
    std::ofstream(legacy / "lib" / "libx.so", std::ios::binary) << "lib";
    return legacy;
  };
  // Only a matching digest leads to linking with no download. A digest of other bytes, or none in
  // the build, makes the installer ignore the copy and fetch the archive.
  const struct {
    const char* name;
    std::string program_digest;
    Json stages;
    int downloads;
  } cases[] = {
      {"the trusted program", hex_sha256(kProgram), Json{"linking", "done"}, 0},
      {"another program", hex_sha256("another build"), Json{"extracting", "done"}, 1},
      {"no program digest in the build", "", Json{"extracting", "done"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(hex_sha256(archive), c.program_digest);
    fs::path legacy = put_legacy();
    serve({200, archive});
    ASSERT_EQ(install().status, 202);
    EXPECT_EQ(stages(events()), c.stages);
    EXPECT_EQ(served(), c.downloads);
    ASSERT_TRUE(ollama::is_installed());
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((legacy / "ollama").c_str(), &a), 0);  // the legacy copy stays
    ASSERT_EQ(::stat((ollama::runtime_folder() / "ollama").c_str(), &b), 0);
    // One comparison checks both ways: a reused program must share its inode with the legacy copy,
    // and a downloaded one must not.
    EXPECT_EQ(a.st_ino == b.st_ino, c.downloads == 0);  // hard links, not copies
    if (c.downloads == 0) EXPECT_TRUE(fs::exists(ollama::runtime_folder() / "lib" / "libx.so"));
  }
}

TEST_F(InstallTest, RefusesWhileTheDataFolderMoves) {
  ASSERT_TRUE(release.ok());
  const std::string archive = tgz({{"ollama", kProgram}});
  start(hex_sha256(archive));
  serve({200, archive});
  // Holds the claim on the data folder for as long as the install runs; it is released only after
  // the events are in. The task itself refuses, so the route still answers 202 and no request
  // reaches the double.
  auto moving = engine->state().data_move->claim();
  ASSERT_EQ(install().status, 202);
  Json seen = events();
  moving.reset();
  EXPECT_EQ(seen, (Json::array({{{"error", storage::kMovingMessage}, {"stage", "error"}}})));
  EXPECT_EQ(served(), 0);
  EXPECT_FALSE(ollama::is_installed());
}

TEST_F(InstallTest, OneInstallAtATime) {
  ASSERT_TRUE(release.ok());
  const std::string archive = padded_archive(100000);
  start(hex_sha256(archive));
  // Five pieces 100 ms apart keep the first install busy long enough for the checks made while it
  // runs.
  Serving slow{200, archive, false, false, 5, 100ms};
  serve(slow);
  ASSERT_EQ(install().status, 202);
  // The task sets the flag, which may happen after the route has replied, so wait for it before
  // relying on it.
  for (auto end = std::chrono::steady_clock::now() + 3s; !installing() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(installing());
  // The route starts nothing more, and the status shows the flag.
  EXPECT_EQ(install().body, R"({"installing":true})");
  auto status = ::tessivar::json::parse(engine->get("/engine/v1/status", secret).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["runtime"]["installing"], true);
  // A second task that lost the race says so and leaves the flag alone.
  runtime::spawn(engine->executor(), runtime_api::runtime_install_task(engine->state_handle()), "second install");
  // This read ends at the second task's error, which counts as a closing event. The later call on
  // the same subscription then follows the first install to its "done".
  Json seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (Json{{"error", std::string(runtime_api::kAlreadyInstalling)}, {"stage", "error"}}));
  EXPECT_TRUE(installing());
  seen = events();
  EXPECT_EQ(stages(seen).back(), "done");
  // One request in all: neither the second call to the route nor the second task started a
  // download.
  EXPECT_EQ(served(), 1);
  for (auto end = std::chrono::steady_clock::now() + 2s; installing() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(installing());
}

}  // namespace
}  // namespace tessivar::testing
