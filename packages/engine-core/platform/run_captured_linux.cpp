#include "platform/run_captured.hpp"

#include "runtime/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>

namespace tessivar::process {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How often the exit is looked for once both pipes have closed.
constexpr std::chrono::milliseconds kReapPoll{5};
// After a SIGKILL the kernel ends the process at once; this only bounds a
// process stuck in the kernel.
constexpr std::chrono::seconds kKilledWait{2};

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

asio::awaitable<ExitStatus> reaped(Child& child) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto status = child.try_wait()) co_return *status;
    timer.expires_after(kReapPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Both pipes are read at once: a child blocked on a full stderr pipe would
// otherwise never close its stdout.
asio::awaitable<Captured> collect(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                                  Child& child) {
  auto [o, e] = co_await (read_all(out) && read_all(err));
  ExitStatus status = co_await reaped(child);
  co_return Captured{std::move(o), std::move(e), status};
}

}  // namespace

asio::awaitable<std::optional<Captured>> run_captured(SpawnOptions options, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  options.in = Stdio::null();
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  auto child = spawn(options);
  if (!child) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child->stdout_pipe.release());
  asio::posix::stream_descriptor err(ex, child->stderr_pipe.release());
  auto captured = co_await runtime::before(deadline, collect(out, err, *child));
  if (captured) co_return std::move(*captured);
  child->kill();
  (void)child->wait_for(kKilledWait);
  co_return std::nullopt;
}

}  // namespace tessivar::process
