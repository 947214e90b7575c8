/*
 * Turns the text of a pull answer into progress events. Chunks go through LineSplitter::feed, each
 * finished line through PullReader::read, and a progress line on into parse_pull_progress, which
 * updates the tracker and returns the sums to show. One reader and its tracker belong to one pull,
 * since sums and spacing build up from line to line.
 */
#include "ollama/pull.hpp"

#include "base/saturating.hpp"
#include "json/value.hpp"

#include <algorithm>

namespace tessivar::ollama {

namespace {

// A non-negative JSON integer; fractions, negatives and other types are not.
std::optional<std::uint64_t> size_of(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end()) return std::nullopt;
  // Tested first so that values above the signed 64-bit maximum are kept whole.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

nlohmann::json optional_size(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

PullStatus parse_pull_progress(PullTracker& tracker, const nlohmann::json& line) {
  PullStatus out;
  if (!line.is_object()) return out;
  if (auto s = line.find("status"); s != line.end() && s->is_string()) out.status = s->get<std::string>();
  auto digest = line.find("digest");
  auto total = size_of(line, "total");
  // A line without a usable digest and total changes no layer, yet its status still goes out with
  // the sums so far.
  if (digest != line.end() && digest->is_string() && total) {
    std::uint64_t completed = std::min(size_of(line, "completed").value_or(0), *total);
    LayerProgress& layer = tracker.layers[digest->get<std::string>()];
    // A layer that reports 80 and then 30 stays at 80, while its total follows the newest line.
    layer.completed = std::max(layer.completed, completed);
    layer.total = *total;
  }
  std::uint64_t sum_total = 0;
  std::uint64_t sum_completed = 0;
  for (const auto& [_, layer] : tracker.layers) {
    sum_total = saturating::add(sum_total, layer.total);
    sum_completed = saturating::add(sum_completed, layer.completed);
  }
  if (out.status == "success") {
    std::uint64_t v = std::max(sum_total, tracker.peak);
    out.completed = v;
    out.total = v;
  } else if (sum_total > 0) {
    tracker.peak = std::max(tracker.peak, sum_completed);
    // The cap matters when a total shrinks: 80 of 100 followed by a total of 60 shows 60 of 60.
    out.completed = std::min(sum_total, tracker.peak);
    out.total = sum_total;
  }
  return out;
}

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  rest_.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb" gives "a\n" and keeps "b"; a following "c\n" then gives "bc\n".
  for (std::size_t end; (end = rest_.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(rest_.substr(start, end + 1 - start));
  rest_.erase(0, start);
  return lines;
}

std::optional<PullReader::Line> PullReader::read(std::string_view text, Clock::time_point now) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  Line line;
  if (parsed->is_object()) {
    if (auto e = parsed->find("error"); e != parsed->end() && e->is_string()) {
      line.error = e->get<std::string>();
      // Leaves before the tracker and the last event time are touched.
      return line;
    }
  }
  // Runs before the spacing test, so bytes from an unpublished line show in the next event.
  PullStatus status = parse_pull_progress(tracker_, *parsed);
  line.success = status.status == "success";
  // A clock that went back drops the event, never the counting.
  if (line.success || (now >= last_sent_ && now - last_sent_ >= kPullEventSpacing)) {
    last_sent_ = now;
    line.publish = std::move(status);
  }
  return line;
}

nlohmann::json pull_progress_event(std::string_view name, const PullStatus& status) {
  // Unknown sizes are sent as null, so both keys are present in every progress event.
  return {{"completed", optional_size(status.completed)},
          {"name", std::string(name)},
          {"status", status.status},
          {"total", optional_size(status.total)}};
}

nlohmann::json pull_failure_event(std::string_view name, std::string_view error) {
  return {{"error", std::string(error)}, {"name", std::string(name)}, {"status", "error"}};
}

}  // namespace tessivar::ollama
