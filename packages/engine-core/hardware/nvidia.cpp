/*
 * Runs nvidia-smi once through query_nvidia and turns its CSV output into GPU records with memory
 * in bytes. A failed run and a row that does not parse both just yield fewer entries, not an
 * error.
 */
#include "hardware/nvidia.hpp"

#include "base/ascii.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "platform/run_captured.hpp"
#include "platform/run_mark.hpp"

#include <chrono>
#include <optional>

namespace tessivar::hardware {

namespace {

constexpr std::chrono::seconds kQueryLimit{2};
constexpr std::uint64_t kMiB = 1'048'576;

// Keeps empty fields and returns at least one, so the empty piece after a final newline becomes a
// one-field row, which the parser skips.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto at = line.find(sep);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return fields;
    line.remove_prefix(at + 1);
  }
}

}  // namespace

std::vector<NvidiaGpu> parse_nvidia_csv(std::string_view text) {
  std::vector<NvidiaGpu> gpus;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split(line, ',');
    if (fields.size() < 3) continue;
    auto total = ascii::parse_u64(utf8::trim_space(fields[1]));
    auto used = ascii::parse_u64(utf8::trim_space(fields[2]));
    if (!total || !used) continue;
    // The tool reports MiB, so 8192 becomes 8589934592 bytes. The name is copied because the
    // fields are views into the caller's text.
    gpus.push_back(
        {std::string(utf8::trim_space(fields[0])), saturating::mul(*total, kMiB), saturating::mul(*used, kMiB)});
  }
  return gpus;
}

boost::asio::awaitable<std::vector<NvidiaGpu>> query_nvidia() {
  process::SpawnOptions options;
  options.program = "nvidia-smi";
  // The column order must match the field indexes in parse_nvidia_csv, and nounits leaves the
  // memory columns as bare numbers for it.
  options.args = {"--query-gpu=name,memory.total,memory.used", "--format=csv,noheader,nounits"};
  options.env = {process::run_mark::helper_env()};
  auto run = co_await process::run_captured(std::move(options), kQueryLimit);
  if (!run) co_return std::vector<NvidiaGpu>{};
  co_return parse_nvidia_csv(utf8::make_valid(run->out));
}

}  // namespace tessivar::hardware
