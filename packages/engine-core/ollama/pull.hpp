// ollama/pull: reading the runtime's pull answer. Splits the NDJSON body
// into lines, folds each progress line into per-layer sums that never go
// back, and decides which progress to publish (at most one per 250 ms, the
// "success" line always). The pull task and the passthrough's relay of a
// pull share it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::ollama {

struct LayerProgress {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

struct PullTracker {
  std::map<std::string, LayerProgress> layers;  // by digest
  std::uint64_t peak = 0;                        // highest completed sum seen
};

struct PullStatus {
  std::string status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
};

// Folds one parsed line into the tracker; what its event would show.
PullStatus parse_pull_progress(PullTracker& tracker, const nlohmann::json& line);

// Complete lines (line feed included) out of arriving chunks; the unfinished
// rest waits for the next chunk and is never read when the body ends there.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view chunk);

 private:
  std::string rest_;
};

inline constexpr std::chrono::milliseconds kPullEventSpacing{250};

// One pull's reading state: the tracker and the time of the last event.
class PullReader {
 public:
  using Clock = std::chrono::steady_clock;
  // The first progress line is always published.
  explicit PullReader(Clock::time_point start) : last_sent_(start - std::chrono::seconds(1)) {}

  struct Line {
    std::optional<std::string> error;      // an error line's text
    std::optional<PullStatus> publish;     // progress to publish now
    bool success = false;                  // the status was "success"
  };
  // Nothing for a line that is not JSON (skipped).
  std::optional<Line> read(std::string_view text, Clock::time_point now);

 private:
  PullTracker tracker_;
  Clock::time_point last_sent_;
};

// The "model.pull" event data of a progress line and of a failure.
nlohmann::json pull_progress_event(std::string_view name, const PullStatus& status);
nlohmann::json pull_failure_event(std::string_view name, std::string_view error);

}  // namespace tessivar::ollama
