// The manager's log store: one bounded log per name, each append published
// as "mcp.log" once the store's lock is released.
#include "mcp/manager.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"

#include <utility>

namespace tessivar::mcp {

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
  records::LogLine line{clock::unix_ms(), std::string(stream), clip_log_text(std::move(text), dropped)};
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
