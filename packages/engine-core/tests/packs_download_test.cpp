// Pack downloads against the TLS release host double: complete and full
// part files without a request, resume by Range (206, or 200 or a 206 from
// another offset that starts over), retries with their waits (injected, never slept), the guard on
// addresses and redirects, cancel, bodies cut off or longer than the file,
// the mirror, the step texts of putting a file in place, and the progress
// events with their spacing on an injected clock.
#include "packs/download.hpp"

#include "base/ascii.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "doubles/release_host_double.hpp"
#include "json/value.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "packs/files.hpp"
#include "packs/manifest.hpp"
#include "packs_rig.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessivar::packs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using doubles::ReleaseServing;
using testing::put;
using testing::slurp;

std::string hex_sha256(std::string_view data) { return crypto::hex(crypto::sha256(data)); }

// Bytes that differ along the file, so a resume at the wrong offset shows.
std::string body_of(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t state = seed;
  for (char& c : out) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  return out;
}

asio::awaitable<Status<std::string>> fetch_all(PackManager& manager, records::PackItem item,
                                               std::vector<InstallFile> files, const std::atomic<bool>& cancel,
                                               DownloadTiming timing) {
  auto client = download_client(co_await asio::this_coro::executor);
  if (!client) co_return Err(std::move(client).error());
  co_return co_await download_files(*client, manager, item, files, cancel, timing);
}

class PackDownload : public ::testing::Test {
 protected:
  PackDownload() {
    item.id = "tool";
    item.kind = "tool";
    item.name = "Tool";
    item.dir = "packs/tool";
    timing.wait = [this](std::chrono::seconds s) -> asio::awaitable<void> {
      waits.push_back(s);
      if (on_wait) on_wait();
      co_return;
    };
  }
  void TearDown() override { net_guard::set_host_policy(nullptr); }

  // A file of the item served at /files/<name> with `body`.
  records::PackFile served(const std::string& name, const std::string& body, ReleaseServing serving = {}) {
    serving.body = body;
    release.serve("/files/" + name, serving);
    return records::PackFile{
        .name = name, .url = release.url("/files/" + name), .bytes = body.size(), .sha256 = hex_sha256(body)};
  }
  InstallFile entry(const records::PackFile& file) const { return {file_path(item, file), file}; }
  fs::path target(const std::string& name) const { return file_path(item, records::PackFile{.name = name}); }

  std::optional<std::string> run(std::vector<InstallFile> files) {
    auto done = rig.run(fetch_all(*rig.manager, item, std::move(files), cancel, timing));
    if (done) return std::nullopt;
    return done.error();
  }
  // The pack.install payloads so far.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& e : rig.events()) {
      constexpr std::string_view kKind = "pack.install ";
      if (!e.starts_with(kKind)) continue;
      auto data = json::parse(std::string_view(e).substr(kKind.size()));
      if (data) out.push_back(*data);
    }
    return out;
  }
  static std::vector<std::string> stages(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("stage", ""));
    return out;
  }
  // The Range header of each request since the last call.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    auto received = release.received();
    for (std::size_t i = ranges_seen; i < received.size(); ++i) out.push_back(received[i].header("Range"));
    ranges_seen = received.size();
    return out;
  }

  testing::PackRig rig;
  doubles::ReleaseHostDouble release{{"localhost", "evil.test"}};
  testing::ScopedEnv bundle{"CURL_CA_BUNDLE", release.ca_file().string()};
  testing::ScopedEnv no_mirror{"TESSIVAR_PACK_MIRROR", nullptr};
  records::PackItem item;
  std::atomic<bool> cancel{false};
  std::vector<std::chrono::seconds> waits;
  std::function<void()> on_wait;
  DownloadTiming timing;
  std::size_t ranges_seen = 0;
};

const std::vector<std::chrono::seconds> kAllWaits = {2s, 4s, 8s};

TEST_F(PackDownload, AFileInPlaceOrAFullPartNeedsNoRequest) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(5000);
  const struct {
    const char* name;
    std::string part;            // the part file's bytes; empty: none
    std::string digest_file;     // beside the target, which is in place; empty: no target
    std::optional<std::string> error;
    std::vector<std::string> stages;
  } cases[] = {
      {"a target whose digest file is in upper case",
       "",
       ascii::upper(hex_sha256(body)),
       std::nullopt,
       {"downloading"}},
      {"a full part with the right digest", body, "", std::nullopt, {"verifying"}},
      {"a full part with another digest", body_of(5000, 7), "", "checksum mismatch for a.bin", {"verifying"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(item_dir(item));
    auto file = served("a.bin", body);
    if (!c.part.empty()) put(part_path(target("a.bin")), c.part);
    if (!c.digest_file.empty()) {
      put(target("a.bin"), body);
      put(digest_path(target("a.bin")), c.digest_file);
    }
    EXPECT_EQ(run({entry(file)}), c.error);
    EXPECT_EQ(release.requests("/files/a.bin"), 0);
    EXPECT_TRUE(waits.empty());  // a mismatch is never tried again
    auto seen = events();
    EXPECT_EQ(stages(seen), c.stages);
    if (c.stages == std::vector<std::string>{"downloading"}) {
      EXPECT_EQ(seen[0], (Json{{"id", "tool"},
                               {"stage", "downloading"},
                               {"file", "a.bin"},
                               {"index", 0},
                               {"count", 1},
                               {"received", 5000},
                               {"total", 5000}}));
    }
    EXPECT_FALSE(fs::exists(part_path(target("a.bin"))));
    EXPECT_EQ(fs::exists(target("a.bin")), !c.error);
    if (!c.error) EXPECT_EQ(slurp(target("a.bin")), body);
    if (!c.error && c.digest_file.empty()) EXPECT_EQ(slurp(digest_path(target("a.bin"))), file.sha256);
  }
}

TEST_F(PackDownload, ResumesByRangeOrStartsOver) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(300000);
  ReleaseServing no_ranges;
  no_ranges.ranges = false;
  ReleaseServing from_start;
  from_start.range_from = 0;
  ReleaseServing from_elsewhere;
  from_elsewhere.range_from = 1000;
  const struct {
    const char* name;
    std::size_t part;  // bytes of the body already in the part file
    bool too_long;     // the part file holds more than the file
    ReleaseServing serving;
    std::vector<std::string> ranges;  // what each request asked
  } cases[] = {
      {"a part resumed with 206", 120000, false, {}, {"bytes=120000-"}},
      {"a part the host answers with 200", 120000, false, no_ranges, {"bytes=120000-"}},
      // A 206 from another offset is never appended: the file starts over.
      {"a 206 from the file's start", 120000, false, from_start, {"bytes=120000-", ""}},
      {"a 206 from another byte", 120000, false, from_elsewhere, {"bytes=120000-", ""}},
      {"a part longer than the file is deleted first", 0, true, {}, {""}},
      {"no part", 0, false, {}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(item_dir(item));
    auto file = served("a.bin", body, c.serving);
    if (c.part > 0) put(part_path(target("a.bin")), body.substr(0, c.part));
    if (c.too_long) put(part_path(target("a.bin")), body + "more");
    waits.clear();
    ASSERT_EQ(run({entry(file)}), std::nullopt);
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_TRUE(waits.empty()) << "the first attempt succeeded";
    EXPECT_EQ(slurp(target("a.bin")), body);
    EXPECT_EQ(slurp(digest_path(target("a.bin"))), file.sha256);
    EXPECT_FALSE(fs::exists(part_path(target("a.bin"))));
    auto seen = events();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(stages(seen).back(), "verifying");
    // The end of the body reports the whole file, whatever was kept.
    EXPECT_EQ(seen[seen.size() - 2]["received"], body.size());
    for (const auto& e : seen)
      if (e["stage"] == "downloading") EXPECT_LE(e["received"].get<std::uint64_t>(), body.size());
  }
}

TEST_F(PackDownload, FailuresAreTriedFourTimesWithGrowingWaits) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(20000);
  net_guard::set_host_policy(
      std::make_shared<net_guard::HostPolicy>([](const std::string& h) { return h != "evil.test"; }));
  const auto refused = "This app does not connect to evil.test. The connection was blocked.";
  ReleaseServing missing{404, ""};
  ReleaseServing moved_away;
  moved_away.redirect = release.url("/files/a.bin", "evil.test");
  const struct {
    const char* name;
    ReleaseServing serving;
    std::string host;
    std::string error;  // exact, or its start when it ends in ": "
    int requests;
  } cases[] = {
      {"a 404", missing, "localhost", "Download failed (404 Not Found).", 4},
      {"a host the guard refuses", {}, "evil.test", refused, 0},
      {"a redirect to a host the guard refuses", moved_away, "localhost", "Download failed: ", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    auto file = served("a.bin", body, c.serving);
    file.url = release.url("/files/a.bin", c.host);
    auto error = run({entry(file)});
    ASSERT_TRUE(error);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error->starts_with(c.error)) << *error;
      EXPECT_NE(error->find(refused), std::string::npos) << *error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(waits, kAllWaits);
    EXPECT_EQ(release.requests("/files/a.bin"), c.requests);
    EXPECT_FALSE(fs::exists(target("a.bin")));
  }
}

TEST_F(PackDownload, ACutBodyIsResumedAndARedirectFollowed) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(200000);
  // Cut halfway; the host mends before the second attempt.
  auto file = served("a.bin", body, ReleaseServing{200, "", true, true});
  on_wait = [&] { release.serve("/files/a.bin", ReleaseServing{200, body}); };
  ASSERT_EQ(run({entry(file)}), std::nullopt);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s}));
  auto asked = ranges();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "");
  EXPECT_TRUE(asked[1].starts_with("bytes=")) << asked[1];
  EXPECT_NE(asked[1], "bytes=0-");
  EXPECT_EQ(slurp(target("a.bin")), body);

  // A redirect on loopback is followed to the file.
  fs::remove_all(item_dir(item));
  waits.clear();
  auto moved = served("b.bin", body);
  ReleaseServing redirect;
  redirect.redirect = moved.url;
  release.serve("/moved", redirect);
  moved.url = release.url("/moved");
  ASSERT_EQ(run({entry(moved)}), std::nullopt);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(release.requests("/moved"), 1);
  EXPECT_EQ(slurp(target("b.bin")), body);
}

TEST_F(PackDownload, ABodyLongerThanTheFileStopsAtItsSize) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(4 << 20);
  for (bool length : {false, true}) {
    SCOPED_TRACE(length ? "announced by its length" : "chunked");
    fs::remove_all(item_dir(item));
    waits.clear();
    auto file = served("a.bin", body, ReleaseServing{200, "", length, false, 64});
    file.bytes = 100000;
    std::vector<std::uintmax_t> parts;  // the part file's size before each retry
    on_wait = [&] { parts.push_back(fs::file_size(part_path(target("a.bin")))); };
    auto error = run({entry(file)});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Download incomplete: ")) << *error;
    EXPECT_TRUE(error->ends_with(" of 100000 bytes.")) << *error;
    EXPECT_EQ(waits, kAllWaits);
    ASSERT_EQ(parts.size(), 3u);
    for (auto size : parts) {
      EXPECT_GT(size, 100000u);
      EXPECT_LT(size, body.size() / 4);  // stopped long before the body's end
    }
    // Every attempt deletes the oversized part and starts without a Range.
    for (const auto& r : ranges()) EXPECT_EQ(r, "");
    for (const auto& e : events())
      if (e["stage"] == "downloading") EXPECT_LE(e["received"].get<std::uint64_t>(), 100000u);
  }
}

TEST_F(PackDownload, CancelStopsAtTheNextChunkOrFailure) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(400000);
  // While bytes arrive: the clock is read once at the start and once per
  // chunk; the flag goes up with the first chunk.
  auto file = served("a.bin", body, ReleaseServing{200, "", false, false, 8, 20ms});
  int reads = 0;
  timing.now = [&] {
    if (++reads == 2) cancel = true;
    return std::chrono::steady_clock::time_point{};
  };
  EXPECT_EQ(run({entry(file)}), "paused");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(release.requests("/files/a.bin"), 1);
  const auto kept = fs::file_size(part_path(target("a.bin")));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, body.size());
  EXPECT_EQ(slurp(part_path(target("a.bin"))), body.substr(0, kept));
  EXPECT_FALSE(fs::exists(target("a.bin")));

  // During a retry wait: the wait runs out, and the next failure ends it.
  cancel = false;
  timing.now = nullptr;
  auto missing = served("b.bin", body, ReleaseServing{404, ""});
  on_wait = [&] { cancel = true; };
  EXPECT_EQ(run({entry(missing)}), "paused");
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s}));
  EXPECT_EQ(release.requests("/files/b.bin"), 2);
}

TEST_F(PackDownload, ProgressOverAListNeverPassesTheTotal) {
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(run({}), std::nullopt);
  EXPECT_TRUE(events().empty());

  const std::string a = body_of(3000), b = body_of(150000, 2), c = body_of(90000, 3);
  auto fa = served("a.bin", a), fb = served("b.bin", b, ReleaseServing{200, "", true, false, 6, 10ms}),
       fc = served("c.bin", c, ReleaseServing{200, "", false, false, 4, 10ms});
  put(target("a.bin"), a);
  put(digest_path(target("a.bin")), fa.sha256);
  // A second per read: every chunk passes the spacing.
  std::chrono::steady_clock::time_point now{};
  timing.now = [&] { return now += 1s; };
  ASSERT_EQ(run({entry(fa), entry(fb), entry(fc)}), std::nullopt);
  const std::uint64_t total = a.size() + b.size() + c.size();
  std::uint64_t last = 0;
  std::vector<std::uint64_t> ends;  // "received" of each file's last downloading event
  std::string file;
  for (const auto& e : events()) {
    if (e["stage"] != "downloading") continue;
    auto received = e["received"].get<std::uint64_t>();
    EXPECT_EQ(e["total"], total);
    EXPECT_EQ(e["count"], 3);
    EXPECT_GE(received, last);
    EXPECT_LE(received, total);
    last = received;
    if (e["file"] != file) ends.push_back(0);
    file = e["file"].get<std::string>();
    ends.back() = received;
  }
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{a.size(), a.size() + b.size(), total}));
  EXPECT_EQ(release.requests("/files/a.bin"), 0);
}

TEST_F(PackDownload, ProgressIsSpacedOnTheClock) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(400000);
  const struct {
    const char* name;
    std::chrono::milliseconds step;  // the clock's advance per read
    int every;                       // chunks per spaced event; 0 for none
  } cases[] = {
      // 250 ms exactly has not passed the spacing; 375 has.
      {"125 ms a chunk", 125ms, 3},
      {"a clock that goes back", -1000ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(item_dir(item));
    auto file = served("a.bin", body, ReleaseServing{200, "", false, false, 10, 10ms});
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    int reads = 0;
    timing.now = [&] {
      ++reads;
      return now += c.step;
    };
    ASSERT_EQ(run({entry(file)}), std::nullopt);
    int downloading = 0;
    for (const auto& e : events()) downloading += e["stage"] == "downloading";
    const int chunks = reads - 1;
    ASSERT_GE(chunks, 3);
    EXPECT_EQ(downloading - 1, c.every == 0 ? 0 : chunks / c.every);  // and one at the end
  }
}

TEST_F(PackDownload, TheMirrorMovesOnlyTheReleaseHost) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(10000);
  testing::ScopedEnv mirror{"TESSIVAR_PACK_MIRROR", "  " + release.url("/mirror") + "//  "};
  auto moved = served("a.bin", body);
  release.serve("/mirror/packs/a.bin", ReleaseServing{200, body});
  moved.url = std::string(release_base()) + "packs/a.bin";
  auto kept = served("b.bin", body);
  ASSERT_EQ(run({entry(moved), entry(kept)}), std::nullopt);
  EXPECT_EQ(release.requests("/mirror/packs/a.bin"), 1);
  EXPECT_EQ(release.requests("/files/a.bin"), 0);
  EXPECT_EQ(release.requests("/files/b.bin"), 1);
}

TEST_F(PackDownload, PuttingAVerifiedFileInPlace) {
  ASSERT_TRUE(release.ok());
  const std::string body = body_of(1000);
  const struct {
    const char* name;
    std::string folder_in_the_way;  // "a.bin" or "a.bin.sha256"
    std::string error;              // its start
    int requests;                   // a target in place without its digest file is fetched again
  } cases[] = {
      {"the target's name is taken by a folder", "a.bin", "Could not finish a.bin: Is a directory (os error 21)", 1},
      {"the digest file's name is taken by a folder", "a.bin.sha256", "Is a directory (os error 21)", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(item_dir(item));
    waits.clear();
    auto file = served("a.bin", body);
    fs::create_directories(target(c.folder_in_the_way) / "inside");
    auto error = run({entry(file)});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(c.error)) << *error;
    EXPECT_EQ(waits, kAllWaits);
    EXPECT_EQ(release.requests("/files/a.bin"), c.requests);
  }
}

}  // namespace
}  // namespace tessivar::packs
