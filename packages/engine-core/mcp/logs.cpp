// The manager's log store: one bounded log per name, each append published
// as "mcp.log" once the store's lock is released. Every text passes the
// redactor on its way in: tool arguments and results, a server's output and
// its errors may carry keys and client secrets, and every app sees the logs.
#include "mcp/manager.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "net/redact.hpp"

#include <utility>

namespace tessivar::mcp {

namespace {

// Secrets are looked for in what the clip keeps and this far past it, so
// that one the cut goes through is still replaced whole.
constexpr std::size_t kRedactMargin = 1024;

// The redacted text, clipped; what lay past the redactor's window counts
// as dropped.
std::string kept_text(std::string text, std::uint64_t dropped) {
  if (text.size() > kLogTextBytes + kRedactMargin) {
    const std::size_t window = utf8::first_bytes(text, kLogTextBytes + kRedactMargin).size();
    dropped += text.size() - window;
    text.resize(window);
  }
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

void McpManager::append_log(std::string_view name, std::string_view stream, std::string text, std::uint64_t dropped) {
  records::LogLine line{clock::unix_ms(), std::string(stream), kept_text(std::move(text), dropped)};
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

std::vector<records::LogLine> McpManager::log_lines(std::string_view name) const {
  std::lock_guard lock(logs_mu_);
  auto it = logs_.find(std::string(name));
  if (it == logs_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void McpManager::clear_log(std::string_view name) {
  std::lock_guard lock(logs_mu_);
  logs_.erase(std::string(name));
}

void McpManager::rename_log(std::string_view from, std::string_view to) {
  std::lock_guard lock(logs_mu_);
  auto it = logs_.find(std::string(from));
  if (it == logs_.end()) return;
  std::deque<records::LogLine> lines = std::move(it->second);
  logs_.erase(it);
  logs_.insert_or_assign(std::string(to), std::move(lines));
}

}  // namespace tessivar::mcp
