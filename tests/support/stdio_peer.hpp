// A program started with pipes on its standard input and output, spoken to
// line by line with blocking calls, each read bounded in time: for a test
// or benchmark that talks to an MCP server directly, as the engine would.
#pragma once

#include "platform/spawn.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::testing {

class StdioPeer {
 public:
  StdioPeer(std::string program, std::vector<std::string> args) {
    process::SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.in = process::Stdio::pipe();
    options.out = process::Stdio::pipe();
    auto started = process::spawn(options);
    if (started) child_ = std::move(*started);
  }
  ~StdioPeer() {
    if (!child_) return;
    child_->stdin_pipe.reset();
    if (!child_->wait_for(std::chrono::seconds(5))) child_->kill();
    (void)child_->wait_for(std::chrono::seconds(5));
  }
  StdioPeer(const StdioPeer&) = delete;
  StdioPeer& operator=(const StdioPeer&) = delete;

  bool ok() const { return child_.has_value(); }

  bool write_line(const std::string& line) {
    std::string out = line + "\n";
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(child_->stdin_pipe.get(), out.data() + done, out.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line without its line feed; nothing at the end or after `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buf_.find('\n'); end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_->stdout_pipe.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(child_->stdout_pipe.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lines up to the first that holds `needle` (that one returned).
  std::optional<std::string> line_with(const std::string& needle,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line =
          next_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
  }

 private:
  std::optional<process::Child> child_;
  std::string buf_;
};

}  // namespace tessivar::testing
