// darovo_api/runner: one flight in the air and its runner. Owns the working
// state of a flight, the runner's process with the owner that ends its tree,
// standard output handed over as whole lines, standard input written through
// a queue that never holds up the flight loop, and the runner lines' effects.
#pragma once

#include "api/fwd.hpp"
#include "darovo_api/queue.hpp"
#include "platform/fd.hpp"
#include "platform/pipe_stream.hpp"
#include "platform/spawn.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::darovo_api {

// Bot-event chains stop past this depth.
inline constexpr std::uint64_t kMaxChainDepth = 5;

// What one flight keeps for its whole life.
struct FlightRun {
  api::AppState& state;
  records::Flight flight;
  records::FlightPlan plan;
  std::map<std::string, std::string> secret_map;
  // Every value kept from the runner is masked with these: the plan's
  // secret values and the Telegram token when one is sent.
  std::vector<std::string> secrets;
  nlohmann::json telegram;  // null, or the start line's Telegram object
  // The record file's bytes of the last save: each save reuses the buffer.
  std::string file_bytes;
};

// What a runner line did to the flight.
enum class LineEffect {
  None,        // dropped, or nothing of the record changed (notify, emit)
  Changed,     // save and publish
  TokenLimit,  // failed on its token limit: the flight ends at once
};

// Applies one line of standard output as the line protocol says.
LineEffect apply_line(FlightRun& run, std::string_view line);

// The start line: built as one value, written compact with its line feed.
std::string start_line(const FlightRun& run);

// A text kept from the runner: masked, then cut to `max_chars`, so a cut
// never leaves a secret's first part behind.
std::string kept_text(std::string_view text, std::size_t max_chars, const std::vector<std::string>& secrets);

// The runner's process. Dropping it ends the tree of a runner not yet
// reaped, on the blocking pool: a destructor never blocks.
class RunnerProcess {
 public:
  RunnerProcess(process::Child child, boost::asio::thread_pool& pool) : child_(std::move(child)), pool_(pool) {}
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  process::Child& child() { return child_; }
  // Ends the tree when the runner still runs, then awaits its exit through
  // the pidfd; `on_end` runs once the end is known, before the reap.
  boost::asio::awaitable<void> end(std::function<void()> on_end);

 private:
  process::Child child_;
  boost::asio::thread_pool& pool_;
  bool reaped_ = false;
};

// Standard output handed from its reader task to the flight loop one whole
// line at a time: the reader reads on only once the loop took the line, so
// a flood of output waits in the pipe, not in memory, and the loop's wait
// can be cancelled without losing part of a line.
class OutputLines {
 public:
  OutputLines();
  // false when the wait for room was cancelled.
  boost::asio::awaitable<bool> put(std::string line);
  // The reading is over; the loop sees it after the lines before it.
  void end();
  // The next line; nothing at the end of the reading or when cancelled.
  boost::asio::awaitable<std::optional<std::string>> take();
  // Without waiting: nothing when no line is there yet; else the line, or
  // nothing inside at the end of the reading.
  std::optional<std::optional<std::string>> try_take();

 private:
  runtime::Sender<std::string> in_;  // the reader's; its end is the reading's
  runtime::Receiver<std::string> out_;
};

// Reads the runner's standard output into `lines` until it ends, breaks or
// carries a line that is not UTF-8. A line past process::kStdoutLineCap is
// dropped whole, with one log line per flight.
boost::asio::awaitable<void> read_output(std::shared_ptr<OutputLines> lines, platform::Fd out, std::string flight_id);

// Standard input: the start line written and awaited, then answer and
// ground lines queued and written in order by pump(), which runs beside the
// loop, so a runner that does not read holds up no deadline.
class RunnerInput {
 public:
  RunnerInput(const boost::asio::any_io_executor& ex, platform::Fd in);

  boost::asio::awaitable<Status<std::string>> write(std::string_view bytes) { return writer_.write(bytes); }
  void queue(std::string line);
  // Writes queued lines until close(); a failed write is ignored.
  boost::asio::awaitable<void> pump();
  // Ends the pump and a write in progress; on the executor the writes run on.
  void close();

 private:
  process::PipeWriter writer_;
  runtime::Sender<std::string> lines_;
  runtime::Receiver<std::string> pending_;
};

}  // namespace tessivar::darovo_api
