#include "platform/child_exit.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <optional>
#include <utility>

namespace tessivar::process {

namespace asio = boost::asio;

namespace {

// Without a pidfd the end is looked for this often.
constexpr std::chrono::milliseconds kExitPoll{50};

asio::awaitable<void> reap(Child child) { (void)co_await ended(child); }

}  // namespace

asio::awaitable<ExitStatus> ended(Child& child, std::function<void()> on_end) {
  auto ex = co_await asio::this_coro::executor;
  auto notify = [&on_end] {
    if (on_end) std::exchange(on_end, nullptr)();
  };
  // A copy of the pidfd: the descriptor object closes what it holds, and
  // the child keeps its own for the reap.
  if (int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0); fd >= 0) {
    asio::posix::stream_descriptor exit_fd(ex, fd);
    auto [ec] =
        co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (!ec) notify();
  }
  asio::steady_timer timer(ex);
  std::optional<ExitStatus> status;
  while (!(status = child.try_wait())) {
    timer.expires_after(kExitPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  notify();
  co_return *status;
}

void reap_in_background(const asio::any_io_executor& reaper, Child child) {
  runtime::spawn(reaper, reap(std::move(child)), "reaper");
}

}  // namespace tessivar::process
