// The version grammar, the builds folder, the choice of the program to
// start and the install of the hub's engine copy.
#include "connect_rig.hpp"

#include "platform/proc_fs.hpp"
#include "runtime/latch.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace tessivar::testing {
namespace {

using connect::EngineBuild;
using connect::Version;

TEST(ConnectVersion, FollowsTheGrammar) {
  struct Case {
    const char* text;
    std::optional<Version> version;
  };
  const Case cases[] = {
      {"0.1.32", Version{0, 1, 32}},
      {"v0.1.32", Version{0, 1, 32}},
      {"  v0.1.32\n", Version{0, 1, 32}},
      {"vv2", Version{2, 0, 0}},
      {"1.2.3-beta.4", Version{1, 2, 3}},
      {"1.2.3+build.9", Version{1, 2, 3}},
      {"1.x.7", Version{1, 0, 7}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"1", Version{1, 0, 0}},
      {"1..5", Version{1, 0, 5}},
      {"1.99999999999999999999.3", Version{1, 0, 3}},
      {"18446744073709551615", Version{UINT64_MAX, 0, 0}},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"x.1", std::nullopt},
      {"-1", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"+1.2", std::nullopt},
      {".1.2", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(connect::parse_version(c.text), c.version) << '"' << c.text << '"';
  EXPECT_LT(Version({0, 9, 99}), Version({0, 10, 0}));
  EXPECT_LT(Version({1, 2, 3}), Version({1, 2, 4}));
}

TEST_F(ConnectTest, BuildsAreVersionFoldersWithAPlainProgram) {
  fs::path bin = engine_dir() / "bin";
  install_build("0.1.32");
  install_build("v0.1.32");
  install_build("v0.1.40");
  install_build("0.1.9");
  install_build("notes");                                        // not a version
  fs::create_directories(bin / "0.2.0");                         // no program
  fs::create_directories(bin / "0.3.0" / programs::kEngine);     // the program is a folder
  fs::create_directories(bin / "0.4.0");
  fs::create_symlink(bin / "0.1.32" / programs::kEngine, bin / "0.4.0" / programs::kEngine);  // a link
  put(bin / "0.5.0", "a file named like a build");

  std::vector<EngineBuild> expected = {
      {"v0.1.40", bin / "v0.1.40" / programs::kEngine},
      {"0.1.32", bin / "0.1.32" / programs::kEngine},
      {"v0.1.32", bin / "v0.1.32" / programs::kEngine},
      {"0.1.9", bin / "0.1.9" / programs::kEngine},
  };
  EXPECT_EQ(connect::installed_builds(), expected);
  EXPECT_EQ(connect::newest_build_exe(), bin / "v0.1.40" / programs::kEngine);

  fs::remove_all(bin);
  EXPECT_TRUE(connect::installed_builds().empty());
  EXPECT_EQ(connect::newest_build_exe(), std::nullopt);
}

TEST_F(ConnectTest, TheProgramToStartIsTheNamedOneThenTheNewestBuild) {
  EXPECT_EQ(connect::engine_exe(), std::nullopt);
  fs::path newest = install_build("0.1.40");
  fs::path named = link_fake_engine(work("named"));
  {
    ScopedEnv exe("TESSIVAR_ENGINE_EXE", named.c_str());
    EXPECT_EQ(connect::engine_exe(), named) << "even with a newer build installed";
  }
  for (const fs::path& unusable : {work("missing") / programs::kEngine, work("named"), work("link")}) {
    if (unusable == work("link")) fs::create_symlink(named, unusable);
    ScopedEnv exe("TESSIVAR_ENGINE_EXE", unusable.c_str());
    EXPECT_EQ(connect::engine_exe(), newest) << unusable;
  }
}

// Whether two files hold the same bytes, read a block at a time (the
// programs are tens of megabytes).
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return x.eof() && y.eof();
}

// The file's inode: a copy renamed into place is a new one.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The install of a fake engine copy that reports `version`.
class InstallTest : public ConnectTest {
 protected:
  fs::path bin() const { return engine_dir() / "bin"; }
  fs::path source = copy_fake_engine(work("bundle"));
  ScopedEnv version{doubles::kFakeEngineVersion, "0.1.32"};
  fs::path target = bin() / "0.1.32" / programs::kEngine;

  Result<fs::path, std::string> install(connect::ConnectTiming timing = quick_timing()) {
    auto result = run(connect::install_bundled_engine(source, timing));
    if (!result) return Err(std::string("the install did not finish"));
    return std::move(*result);
  }
};

TEST_F(InstallTest, CopiesTheProgramWithItsTimeAndKeepsItExecutable) {
  auto time = fs::last_write_time(source) - std::chrono::hours(30);
  fs::last_write_time(source, time);
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, target);
  EXPECT_TRUE(same_bytes(target, source));
  EXPECT_EQ(fs::last_write_time(target), time);
  EXPECT_NE(mode_of(target) & 0100, 0u);
  EXPECT_FALSE(fs::exists(target.parent_path() / "tessivar-engine.tmp"));
  EXPECT_EQ(connect::newest_build_exe(), target);
}

TEST_F(InstallTest, TheSameFileIsNotCopiedAgainButARebuildIs) {
  ASSERT_TRUE(install());
  ino_t first = inode_of(target);
  // Same size and time: the file in place is taken for the same program.
  ASSERT_TRUE(install());
  EXPECT_EQ(inode_of(target), first);

  // A rebuild of the same version and size has another time: installed.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(10));
  ASSERT_TRUE(install());
  EXPECT_NE(inode_of(target), first);
  EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(source));
  EXPECT_TRUE(same_bytes(target, source));
}

TEST_F(InstallTest, PrunesToTheTwoNewestEveryTime) {
  // A skipped copy still prunes.
  ASSERT_TRUE(install());
  install_build("0.1.20");
  install_build("0.1.10");
  ASSERT_TRUE(install());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(bin() / "0.1.20"));
  EXPECT_FALSE(fs::exists(bin() / "0.1.10"));

  // An older copy than both builds is installed and pruned again.
  fs::remove_all(bin());
  install_build("0.1.40");
  install_build("0.1.35");
  put(bin() / "notes" / "keep.txt", "not a build");
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, target);
  EXPECT_FALSE(fs::exists(bin() / "0.1.32"));
  EXPECT_TRUE(fs::exists(bin() / "0.1.40" / programs::kEngine));
  EXPECT_TRUE(fs::exists(bin() / "0.1.35" / programs::kEngine));
  EXPECT_TRUE(fs::exists(bin() / "notes" / "keep.txt"));
}

TEST_F(InstallTest, ASourceWithoutAVersionTouchesNothing) {
  const char* kNoVersion = "The bundled Engine did not report a version.";
  for (const char* reported : {"none", "not a version", "0.1.32/../../elsewhere"}) {
    ScopedEnv answer(doubles::kFakeEngineVersion, reported);
    auto installed = install();
    ASSERT_FALSE(installed) << reported;
    EXPECT_EQ(installed.error(), kNoVersion) << reported;
  }
  ScopedEnv hang(doubles::kFakeEngineHang, "1");
  auto began = std::chrono::steady_clock::now();
  auto installed = install({.version_limit = 300ms});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kNoVersion);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(fs::exists(bin()));
  EXPECT_FALSE(fs::exists(engine_dir() / "elsewhere"));
}

TEST_F(InstallTest, FailuresNameTheStepAndTheSystemsText) {
  // Each of these fails for root too: the tests may run as root.
  put(bin(), "a file where the builds folder belongs");
  auto no_folder = install();
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Could not create " + (bin() / "0.1.32").string() + ": Not a directory (os error 20)");
  fs::remove(bin());

  // The temporary name is taken by a folder that is not empty.
  put(target.parent_path() / "tessivar-engine.tmp" / "x", "x");
  auto no_copy = install();
  ASSERT_FALSE(no_copy);
  EXPECT_TRUE(no_copy.error().starts_with("Could not copy the Engine: ")) << no_copy.error();
  EXPECT_TRUE(no_copy.error().ends_with(")")) << no_copy.error();
  fs::remove_all(target.parent_path());

  // The program's name is taken by a folder: the copy is made, the rename
  // fails and the copy goes.
  put(target / "x", "x");
  auto no_rename = install();
  ASSERT_FALSE(no_rename);
  EXPECT_TRUE(no_rename.error().starts_with("Could not install the Engine: ")) << no_rename.error();
  EXPECT_TRUE(no_rename.error().ends_with("(os error 21)")) << no_rename.error();
  EXPECT_FALSE(fs::exists(target.parent_path() / "tessivar-engine.tmp"));
  EXPECT_TRUE(fs::exists(target / "x"));
}

using StartResult = Result<connect::EngineConnection, std::string>;

boost::asio::awaitable<void> ensure_running_into(std::optional<StartResult>& out, runtime::Latch& ended,
                                                 runtime::Latch& either) {
  out.emplace(co_await connect::ensure_running("hub", quick_timing()));
  ended.raise();
  either.raise();
}

boost::asio::awaitable<void> raise_when_asked(runtime::Latch& asked) {
  co_await connect::copy_install_asked();
  asked.raise();
}

// An engine start asked for while the start's install of the copy is
// expected, beside that install as the hub runs it: the ask lets the
// install begin, and the start goes on once it has ended. What went wrong,
// if anything.
boost::asio::awaitable<std::string> start_beside_the_install(fs::path source) {
  std::optional<StartResult> connection;
  runtime::Latch started, either;
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn(ex, ensure_running_into(connection, started, either), "start");
  runtime::spawn(ex, raise_when_asked(either), "asked");
  co_await either.wait();
  std::string log;
  if (started.raised())
    log =
        "the start ended before the install: " + (*connection ? std::string("connected") : connection->error()) + "; ";
  auto installed = co_await connect::install_bundled_engine(source, quick_timing());
  if (!installed) log += installed.error() + "; ";
  connect::end_copy_install();
  co_await started.wait();
  if (!*connection) log += connection->error();
  co_return log;
}

// The hub installs its copy after the window's first paint, so the page's
// first ask for the engine can come before the copy is in place: on this
// home, with no build yet, a start that did not wait would find none ("not
// installed"). It waits, and starts the build the install put there.
TEST_F(InstallTest, AnEngineStartWaitsForTheExpectedInstallAndStartsItsBuild) {
  connect::expect_copy_install();
  auto log = run(start_beside_the_install(source));
  ASSERT_TRUE(log) << "the start or the install did not end";
  EXPECT_EQ(*log, "");
  auto owner = platform::port_owner(port);
  ASSERT_TRUE(owner);
  EXPECT_EQ(platform::read_proc_exe(static_cast<pid_t>(*owner)), target);
}

}  // namespace
}  // namespace tessivar::testing
