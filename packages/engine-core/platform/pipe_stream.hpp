// process pipe streams: our ends of a child's pipes as asynchronous streams,
// lines read under a cap and whole writes, so that a silent or chatty child
// never holds a runtime thread and a line without end never grows memory
// without bound.
#pragma once

#include "base/result.hpp"
#include "platform/fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::process {

// The most of one line that is kept. Standard error carries diagnostics;
// standard output carries protocol messages, and one tool result may be
// large.
inline constexpr std::size_t kStderrLineCap = std::size_t{1} << 20;   // 1 MiB
inline constexpr std::size_t kStdoutLineCap = std::size_t{16} << 20;  // 16 MiB

// The size of one read from the pipe.
inline constexpr std::size_t kPipeReadBuffer = 8192;

struct PipeLine {
  std::string bytes;          // without its line feed; at most the cap
  std::uint64_t dropped = 0;  // bytes past the cap, up to the line feed
};

class PipeLineReader {
 public:
  PipeLineReader(const boost::asio::any_io_executor& ex, platform::Fd fd, std::size_t cap);
  ~PipeLineReader();
  PipeLineReader(const PipeLineReader&) = delete;
  PipeLineReader& operator=(const PipeLineReader&) = delete;

  // The next line up to its line feed, or up to the end of the stream for
  // a last line without one. Nothing at the end of the stream and after a
  // read error (whatever of a line was read before it is lost).
  boost::asio::awaitable<std::optional<PipeLine>> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PipeWriter {
 public:
  PipeWriter(const boost::asio::any_io_executor& ex, platform::Fd fd);
  ~PipeWriter();  // closes our end, which the child reads as the end of its input
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes what the pipe takes of `bytes` at once, on the calling thread,
  // without waiting: how much it took (none when it is full), or the OS
  // error text. Asio hands even a write that completes at once to the
  // thread that runs the pipe's reactor, a wake-up of that thread and a
  // post back; this costs neither.
  Result<std::size_t, std::string> write_now(std::string_view bytes);
  // Writes all of `bytes`, waiting for the pipe while it is full; the OS
  // error text when a write fails.
  boost::asio::awaitable<Status<std::string>> write(std::string_view bytes);
  // Ends a write in progress with an error; on the executor the writes run on.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessivar::process
