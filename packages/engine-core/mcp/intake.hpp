// mcp intake: what keeps a server that floods its output from costing the
// engine a core and the memory of what it would log. Owns the line budget
// that one server's standard output and standard error share, and the
// folding of a notification that repeats into one log line with a count.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::mcp {

class McpManager;

// Lines one server's output may bring in a second, standard output and
// standard error together; past it reading waits for the next second, so a
// flood fills the server's own pipe and blocks its writes.
inline constexpr std::size_t kLinesPerSecond = 1000;

// A notification that repeats is logged once as it comes, then its count
// at most this often while it goes on.
inline constexpr std::chrono::milliseconds kRepeatCountEvery{1000};

// The budget of one process start's readers, from any thread.
class LineBudget {
 public:
  explicit LineBudget(std::size_t per_second = kLinesPerSecond) : per_second_(per_second) {}

  // Takes one line's place: at once while this second has room, else once
  // a later second has. The first wait of a flood logs one "system" line
  // under `name`; the waits that follow it back to back log nothing.
  boost::asio::awaitable<void> take(McpManager& manager, const std::string& name);

 private:
  using Clock = std::chrono::steady_clock;
  const std::size_t per_second_;
  std::mutex mu_;
  Clock::time_point window_{};  // under mu_: the second being counted
  std::size_t used_ = 0;        // under mu_
  Clock::time_point flood_until_{};  // under mu_: a wait before this continues the flood
};

// The repeats of the last notification of one standard-output reader, on
// its strand: counted instead of logged, and logged as one "in" line,
// "Repeated <n> more times: <line>", when another line comes, the reading
// ends, or kRepeatCountEvery has passed since the first one counted.
class Repeats : public std::enable_shared_from_this<Repeats> {
 public:
  Repeats(const boost::asio::any_io_executor& strand, std::shared_ptr<McpManager> manager, std::string name)
      : manager_(std::move(manager)), name_(std::move(name)), timer_(strand) {}

  // True when `line` is the last notification again: counted, not logged.
  bool counted(std::string_view line);
  // Logs the count so far, and forgets the notification.
  void settle();
  // The notification just logged, which later lines are compared with.
  void remember(std::string line) { last_ = std::move(line); }

 private:
  void log_count();
  const std::shared_ptr<McpManager> manager_;
  const std::string name_;
  boost::asio::steady_timer timer_;
  std::optional<std::string> last_;
  std::uint64_t count_ = 0;
};

}  // namespace tessivar::mcp
