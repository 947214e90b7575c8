/*
 * Scans the text of /proc/meminfo for two figures and gives them in bytes. An unreadable file
 * leaves both at 0, a missing line only its own figure.
 */
#include "platform/memory.hpp"

#include "base/ascii.hpp"
#include "base/saturating.hpp"
#include "platform/files.hpp"

namespace tessivar::platform {

namespace {

constexpr std::uint64_t kKiB = 1024;
// meminfo is some fifty short lines.
constexpr std::size_t kMeminfoCap = 64 * 1024;

// The kB figure of the line that starts with `key`, in bytes.
std::uint64_t figure(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Moves past the line before testing it, so that the skip below still advances; a last line
    // without a break ends the scan.
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.starts_with(key)) continue;
    std::string_view value = ascii::trim(line.substr(key.size()));
    if (value.ends_with("kB")) value = ascii::trim(value.substr(0, value.size() - 2));
    // For example, "16318476 kB" gives 16710119424 bytes; a value that does not parse counts as 0.
    return saturating::mul(ascii::parse_u64(value).value_or(0), kKiB);
  }
  return 0;
}

}  // namespace

PhysicalMemory parse_meminfo(std::string_view text) {
  return {figure(text, "MemTotal:"), figure(text, "MemAvailable:")};
}

PhysicalMemory physical_memory() {
  auto text = read_small_file("/proc/meminfo", kMeminfoCap);
  if (!text) return {};
  return parse_meminfo(*text);
}

}  // namespace tessivar::platform
