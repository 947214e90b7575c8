// One hub at a time: the first start serves, a later launch (the real
// program, in another process) hands over its arguments and ends.
#include "main/instance.hpp"
#include "main/unix_socket.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#ifndef TESSIVAR_HUB_BIN
#error "the build names the hub program"
#endif

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launches a serving instance took.
struct Launches {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> taken;

  void add(std::vector<std::string> args) {
    {
      std::lock_guard hold(mutex);
      taken.push_back(std::move(args));
    }
    changed.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, limit, [&] { return taken.size() >= count; });
  }
};

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace); }

  std::unique_ptr<main::InstanceServer> serve() {
    auto claim = main::claim_instance(dir.path(), {"hub"});
    EXPECT_TRUE(claim) << (claim ? "" : claim.error());
    if (!claim || !std::holds_alternative<main::Primary>(*claim)) return nullptr;
    auto server = std::move(std::get<main::Primary>(*claim).server);
    server->serve([this](std::vector<std::string> args) { launches.add(std::move(args)); });
    return server;
  }

  // The hub program launched again; a second launch needs no display.
  std::optional<process::ExitStatus> launch_hub(std::vector<std::string> args) {
    process::SpawnOptions options;
    options.program = TESSIVAR_HUB_BIN;
    options.args = std::move(args);
    options.env = {{"XDG_RUNTIME_DIR", dir.path().string()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"HOME", dir.path().string()}};
    Started hub = start(options);
    // A hang guard: the hub waits 10 s for a silent first start, and a
    // sanitizer build on a loaded machine is slow to load before that.
    return hub.child.wait_for(120s);
  }

  TempDir dir;
  Launches launches;
};

TEST_F(InstanceTest, ALaterLaunchHandsOverItsArgumentsAndEnds) {
  auto server = serve();
  ASSERT_TRUE(server);
  auto status = launch_hub({"--screen=settings", "--chat\xff"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  ASSERT_TRUE(launches.wait_for(1));
  std::lock_guard hold(launches.mutex);
  ASSERT_EQ(launches.taken[0].size(), 3u);
  EXPECT_EQ(fs::path(launches.taken[0][0]).filename(), "tessivar-hub");
  EXPECT_EQ(launches.taken[0][1], "--screen=settings");
  EXPECT_EQ(launches.taken[0][2], "--chat\xEF\xBF\xBD") << "bytes that are not UTF-8 arrive replaced";
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / main::kInstanceSocket).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstanceTest, ASocketLeftByAHubThatDiedIsReplaced) {
  auto stale = main::listen_unix(dir.path() / main::kInstanceSocket);
  ASSERT_TRUE(stale);
  ::close(*stale);  // the file stays, nothing listens
  auto server = serve();
  ASSERT_TRUE(server);
  auto status = launch_hub({"--hidden"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(launches.wait_for(1));
}

TEST_F(InstanceTest, AWhileTheLockIsHeldNoSecondServerStarts) {
  auto first = serve();
  ASSERT_TRUE(first);
  // A second claim in this process is a later launch: it hands over.
  auto second = main::claim_instance(dir.path(), {"hub", "--screen=apps"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<main::Forwarded>(*second));
  ASSERT_TRUE(launches.wait_for(1));
  // Once the first is gone, the next start serves.
  first.reset();
  auto next = main::claim_instance(dir.path(), {"hub"});
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<main::Primary>(*next));
}

TEST_F(InstanceTest, AHubThatHoldsTheLockButNeverAnswersKeepsALaterLaunchFromServing) {
  // A first start still on its way: the lock is taken, nothing listens.
  int lock = ::open((dir.path() / main::kInstanceLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto status = launch_hub({"--hidden"});
  ::close(lock);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1) << "it ends rather than open a second window";
  EXPECT_FALSE(fs::exists(dir.path() / main::kInstanceSocket));
}

TEST_F(InstanceTest, AnotherUsersLaunchIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user here";
  auto server = serve();
  ASSERT_TRUE(server);
  // Opened to everyone, so only the peer check stands in the way.
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
  const fs::path socket = dir.path() / main::kInstanceSocket;
  ::chmod(socket.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = main::connect_unix(socket);
    if (fd < 0) ::_exit(4);
    // Refused at once: the write may already fail; no answer ever comes.
    const char launch[] = "[\"hub\",\"--screen=intruder\"]\n";
    if (::send(fd, launch, sizeof launch - 1, MSG_NOSIGNAL) < 0) ::_exit(0);
    char reply[8];
    ::_exit(::read(fd, reply, sizeof reply) > 0 ? 6 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3, 4: the other user could not even try; 6: it got an answer";
  EXPECT_FALSE(launches.wait_for(1, 500ms));
  // The user's own launch still is.
  auto own = main::claim_instance(dir.path(), {"hub"});
  ASSERT_TRUE(own);
  EXPECT_TRUE(std::holds_alternative<main::Forwarded>(*own));
}

TEST(InstanceDir, ThePrivateFolderUnderTheTempFolder) {
  TempDir temp;
  ScopedEnv no_runtime{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv tmp{"TMPDIR", temp.path().string()};
  const fs::path expected = temp.path() / ("tessivar-hub-" + std::to_string(::getuid()));
  auto dir = main::instance_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, expected);
  EXPECT_EQ(fs::status(expected).permissions(), fs::perms::owner_all);
  // A link planted in its place is refused.
  fs::remove(expected);
  fs::create_directory_symlink(temp.path(), expected);
  EXPECT_FALSE(main::instance_dir());
  ScopedEnv runtime{"XDG_RUNTIME_DIR", temp.path().string()};
  EXPECT_EQ(main::instance_dir().value(), temp.path());
}

}  // namespace
}  // namespace tessivar::testing
