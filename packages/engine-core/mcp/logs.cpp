// The manager's log store: one bounded log per name, each append published
// as "mcp.log" once the store's lock is released; the link's traffic is
// queued and stored in batches by a background writer. Every text passes the
// redactor on its way in: tool arguments and results, a server's output and
// its errors may carry keys and client secrets, and every app sees the logs.
#include "mcp/manager.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "net/redact.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>

#include <utility>

namespace tessivar::mcp {

namespace asio = boost::asio;

namespace {

// Secrets are looked for in what the clip keeps and this far past it, so
// that one the cut goes through is still replaced whole.
constexpr std::size_t kRedactMargin = 1024;

// How long queued lines wait for the writer: calls one after another then
// share one wake of the pool instead of each line costing one (a reader of
// the log stores the queue first, so only the events wait).
constexpr auto kQueuedLogWait = std::chrono::milliseconds(1);

// The part of a text the redactor looks at, cut where a character starts.
std::string_view redactor_window(std::string_view text) {
  if (text.size() <= kLogTextBytes + kRedactMargin) return text;
  return utf8::first_bytes(text, kLogTextBytes + kRedactMargin);
}

// The redacted text, clipped; what lay past the redactor's window counts
// as dropped.
std::string kept_text(std::string text, std::uint64_t dropped) {
  const std::size_t window = redactor_window(text).size();
  dropped += text.size() - window;
  text.resize(window);
  return clip_log_text(net::redact(text), dropped);
}

}  // namespace

std::string clip_log_text(std::string text, std::uint64_t dropped) {
  if (text.size() <= kLogTextBytes && dropped == 0) return text;
  // Never keep half a character.
  const std::size_t keep = utf8::first_bytes(text, kLogTextBytes).size();
  const std::uint64_t omitted = (text.size() - keep) + dropped;
  text.resize(keep);
  text += " \u2026 [";
  text += std::to_string(omitted);
  text += " bytes omitted]";
  return text;
}

void McpManager::store_log(std::string_view name, std::string_view stream, std::string text, std::uint64_t dropped,
                           std::uint64_t ts) const {
  records::LogLine line{ts, std::string(stream), kept_text(std::move(text), dropped)};
  nlohmann::json entry = records::log_line_value(line);
  {
    std::lock_guard lock(logs_mu_);
    auto it = logs_.find(std::string(name));
    if (it == logs_.end()) it = logs_.emplace(std::string(name), std::deque<records::LogLine>{}).first;
    if (it->second.size() >= kLogLines) it->second.pop_front();
    it->second.push_back(std::move(line));
  }
  runtime::publish(events, "mcp.log", nlohmann::json{{"entry", std::move(entry)}, {"name", name}});
}

void McpManager::store_queued() const {
  std::vector<QueuedLog> batch;
  {
    std::lock_guard lock(queue_mu_);
    batch.swap(queued_);
    flush_posted_ = false;
  }
  for (auto& q : batch) store_log(q.name, q.stream, std::move(q.text), q.dropped, q.ts);
}

void McpManager::flush_queued() const {
  std::lock_guard flushing(flush_mu_);
  store_queued();
}

void McpManager::append_log(std::string_view name, std::string_view stream, std::string text, std::uint64_t dropped) {
  std::lock_guard flushing(flush_mu_);
  store_queued();
  store_log(name, stream, std::move(text), dropped, clock::unix_ms());
}

void McpManager::queue_log(std::string_view name, std::string_view stream, std::string_view text) {
  // Only the redactor's window is copied: a burst of large messages would
  // otherwise wait whole in the queue until the writer runs.
  const std::string_view window = redactor_window(text);
  const std::uint64_t dropped = text.size() - window.size();
  bool post = false;
  {
    std::lock_guard lock(queue_mu_);
    queued_.push_back({std::string(name), std::string(stream), std::string(window), dropped, clock::unix_ms()});
    post = !std::exchange(flush_posted_, true);
  }
  if (!post) return;
  auto timer = std::make_shared<asio::steady_timer>(executor, kQueuedLogWait);
  timer->async_wait([timer, weak = weak_from_this()](boost::system::error_code) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->blocking, [weak] {
      if (auto still = weak.lock()) still->flush_queued();
    });
  });
}

std::vector<records::LogLine> McpManager::log_lines(std::string_view name) const {
  flush_queued();
  std::lock_guard lock(logs_mu_);
  auto it = logs_.find(std::string(name));
  if (it == logs_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void McpManager::clear_log(std::string_view name) {
  flush_queued();
  std::lock_guard lock(logs_mu_);
  logs_.erase(std::string(name));
}

void McpManager::rename_log(std::string_view from, std::string_view to) {
  flush_queued();
  std::lock_guard lock(logs_mu_);
  auto it = logs_.find(std::string(from));
  if (it == logs_.end()) return;
  std::deque<records::LogLine> lines = std::move(it->second);
  logs_.erase(it);
  logs_.insert_or_assign(std::string(to), std::move(lines));
}

}  // namespace tessivar::mcp
