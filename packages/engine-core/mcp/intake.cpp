/*
 * Slows the reading of a server's output and folds its repeated lines. LineBudget counts lines in
 * one-second windows under its mutex, which is released before logging or waiting. Repeats
 * compares each line with the remembered one and logs the count from its timer or from settle.
 */
#include "mcp/intake.hpp"

#include "mcp/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tessivar::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kBudgetWindow{1};

}  // namespace

asio::awaitable<void> LineBudget::take(McpManager& manager, const std::string& name) {
  for (;;) {
    Clock::time_point wake;
    bool flood_begins = false;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (now - window_ >= kBudgetWindow) {
        window_ = now;
        used_ = 0;
      }
      if (used_ < per_second_) {
        ++used_;
        co_return;
      }
      wake = window_ + kBudgetWindow;
      flood_begins = now >= flood_until_;
      // With a window begun at 0 s, a first wait logs and sets this to 2 s; a wait at 1.1 s stays
      // silent and moves it to 3 s.
      flood_until_ = wake + kBudgetWindow;
    }
    if (flood_begins) {
      manager.append_log(
          name, "system",
          "More than " + std::to_string(per_second_) + " lines in a second: reading pauses until the next second.");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, wake);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool Repeats::counted(std::string_view line) {
  if (!last_ || *last_ != line) return false;
  // Only the first repeat starts the timer.
  if (count_++ > 0) return true;
  timer_.expires_after(kRepeatCountEvery);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->log_count();
  });
  return true;
}

void Repeats::log_count() {
  if (count_ == 0 || !last_) return;
  manager_->append_log(name_, "in", "Repeated " + std::to_string(count_) + " more times: " + *last_);
  count_ = 0;
}

void Repeats::settle() {
  timer_.cancel();
  log_count();
  // Cleared last, since log_count still needs the text.
  last_.reset();
}

}  // namespace tessivar::mcp
