/*
 * Turns log text into GPU records. runtime_gpus cuts the text into lines, keeps those that hold
 * the marker and hands each to gpu_from_line, which finds fields with log_field and converts sizes
 * with parse_size. A line that lacks a needed field is dropped without an error, so there can be
 * fewer records than marker lines. The parsing works on views into the caller's text; the strings
 * of a finished record are copies.
 */
#include "hardware/runtime_gpus.hpp"

#include "base/ascii.hpp"
#include "base/saturating.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tessivar::hardware {

namespace {

constexpr std::string_view kMarker = "msg=\"inference compute\"";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Moves `rest` past the word it returns, so a second call gives the word after it. At the end of
// the text the result is empty, and unit_factor takes that as plain bytes.
std::string_view next_word(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

std::optional<double> unit_factor(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, double>, 10> kUnits{{
      {"", 1.0},
      {"B", 1.0},
      {"KB", 1e3},
      {"MB", 1e6},
      {"GB", 1e9},
      {"TB", 1e12},
      {"KiB", 1024.0},
      {"MiB", 1048576.0},
      {"GiB", 1073741824.0},
      {"TiB", 1099511627776.0},
  }};
  for (const auto& [name, factor] : kUnits)
    if (name == unit) return factor;
  return std::nullopt;
}

std::optional<double> parse_number(std::string_view word) {
  // from_chars takes no leading '+'; a sign of its own is still refused after it.
  if (word.size() > 1 && word[0] == '+' && word[1] != '-' && word[1] != '+') word.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Tested before the error code, because from_chars reports the end of the number even when it is
  // out of range: "24x" stops here, while "1e999" goes on to the next check.
  if (end != word.data() + word.size()) return std::nullopt;
  // Past the double range: strtod gives the infinity or zero it stands for.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(word).c_str(), nullptr);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::optional<RuntimeGpu> gpu_from_line(std::string_view line) {
  auto library = log_field(line, "library");
  if (!library || ascii::iequals(*library, "cpu")) return std::nullopt;
  auto total_text = log_field(line, "total");
  auto available_text = log_field(line, "available");
  if (!total_text || !available_text) return std::nullopt;
  auto total = parse_size(*total_text);
  auto available = parse_size(*available_text);
  if (!total || !available) return std::nullopt;

  RuntimeGpu gpu;
  auto description = log_field(line, "description");
  // An empty description counts as none. With no name either, the name stays empty and the line is
  // still kept.
  if (description && !description->empty()) gpu.name = *description;
  else if (auto name = log_field(line, "name")) gpu.name = *name;
  gpu.library = *library;
  // A line without a type gives an empty optional, which is unequal to a set one, so the GPU
  // counts as not integrated.
  gpu.integrated = log_field(line, "type") == std::optional<std::string_view>("iGPU");
  gpu.total = *total;
  gpu.available = *available;
  return gpu;
}

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::string_view rest = text;
  std::string_view number_word = next_word(rest);
  if (number_word.empty()) return std::nullopt;
  auto number = parse_number(number_word);
  if (!number) return std::nullopt;
  auto factor = unit_factor(next_word(rest));
  if (!factor) return std::nullopt;
  // "24.0 GiB" becomes 24 * 1073741824 = 25769803776. Words after the unit are not looked at.
  return saturating::from_double(*number * *factor);
}

std::optional<std::string_view> log_field(std::string_view line, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 2);
  // The leading space keeps "total" from matching inside "subtotal="; it also means that a key at
  // the very start of the line is not found.
  needle.append(" ").append(key).append("=");
  std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(at + needle.size());
  if (!value.empty() && value.front() == '"') {
    std::size_t close = value.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return value.substr(1, close - 1);
  }
  return next_word(value);
}

std::vector<RuntimeGpu> runtime_gpus(std::string_view log) {
  std::vector<RuntimeGpu> gpus;
  while (!log.empty()) {
    std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    // A last line without a newline uses up the rest, which ends the loop.
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(kMarker) == std::string_view::npos) continue;
    if (auto gpu = gpu_from_line(line)) gpus.push_back(std::move(*gpu));
  }
  return gpus;
}

}  // namespace tessivar::hardware
