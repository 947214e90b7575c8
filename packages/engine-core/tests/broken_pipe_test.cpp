#include "platform/broken_pipe.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace tessivar::platform {
namespace {

// Every test binary ignores SIGPIPE from its start; without it this write
// would end the run instead of failing.
TEST(BrokenPipe, AWriteToAPipeWithoutReaderFailsWithEpipe) {
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  errno = 0;
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

}  // namespace
}  // namespace tessivar::platform
