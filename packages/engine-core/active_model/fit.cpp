#include "active_model/fit.hpp"

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "hardware/runtime_gpus.hpp"
#include "ollama/ollama.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace tessivar::active_model {

namespace sat = saturating;

std::uint64_t memory_need(const KvLayout& layout, std::uint64_t weights, std::uint32_t context) {
  // The factor is applied in double precision, as the estimate was tuned.
  std::uint64_t cache =
      sat::from_double(static_cast<double>(sat::mul(layout.full_per_token, context)) * kFullCacheFactor);
  std::uint64_t swa = sat::mul(layout.swa_per_token, std::min<std::uint64_t>(layout.swa_cells, context));
  std::uint64_t need = sat::add(weights, cache);
  need = sat::add(need, swa);
  need = sat::add(need, kFixedOverhead);
  return sat::add(need, sat::mul(kBytesPerContextToken, context));
}

std::uint64_t memory_limit(const GpuMemory& memory) {
  return sat::from_double(static_cast<double>(memory.total) * kUsableShare);
}

namespace {

bool fits(const KvLayout& layout, std::uint64_t weights, const GpuMemory& memory, std::uint32_t context) {
  return sat::add(memory_need(layout, weights, context), memory.other) <= memory_limit(memory);
}

// 4096, then the rungs the model supports: every rung when its maximum is
// unknown, none above it otherwise.
std::vector<std::uint32_t> supported_rungs(std::optional<std::uint32_t> max_context) {
  std::vector<std::uint32_t> rungs{kFallbackContext};
  for (std::uint32_t rung : kContextLadder) {
    if (rung == kFallbackContext) continue;
    if (max_context && rung > *max_context) continue;
    rungs.push_back(rung);
  }
  return rungs;
}

}  // namespace

std::uint32_t fit_context(const KvLayout& layout, std::uint64_t weights, const GpuMemory& memory) {
  std::uint32_t best = kFallbackContext;
  for (std::uint32_t rung : kContextLadder)
    if (fits(layout, weights, memory, rung)) best = rung;
  return best;
}

std::uint32_t allowed_context(std::uint32_t fit, std::optional<std::uint32_t> max_context) {
  if (max_context && *max_context < kFallbackContext) return fit;
  std::vector<std::uint32_t> rungs = supported_rungs(max_context);
  std::size_t i = 0;
  while (i + 1 < rungs.size() && rungs[i] < fit) ++i;
  return std::max(fit, rungs[std::min(i + 2, rungs.size() - 1)]);
}

std::uint64_t memory_percent(std::uint64_t need, const GpuMemory& memory) {
  double total = static_cast<double>(std::max<std::uint64_t>(memory.total, 1));
  return sat::from_double(std::round(static_cast<double>(need) / total * 100.0));
}

std::vector<ContextOption> context_options(const KvLayout& layout, std::uint64_t weights, const GpuMemory& memory,
                                           std::optional<std::uint32_t> max_context) {
  if (max_context && *max_context < kFallbackContext) return {};
  std::uint32_t fit = fit_context(layout, weights, memory);
  std::uint32_t allowed = allowed_context(fit, max_context);
  std::vector<ContextOption> options;
  for (std::uint32_t rung : supported_rungs(max_context)) {
    ContextOption row;
    row.context_length = rung;
    row.need = memory_need(layout, weights, rung);
    row.percent = memory_percent(sat::add(row.need, memory.other), memory);
    row.allowed = fits(layout, weights, memory, rung);
    row.risky = rung > fit && rung <= allowed && !row.allowed;
    options.push_back(row);
  }
  return options;
}

std::optional<std::uint32_t> fit_for_model(const ModelState& state, const std::string& model) {
  std::optional<Info> info = state.info(model);
  if (!info) return std::nullopt;
  std::optional<GpuMemory> memory = state.runtime_memory();
  if (!memory) return std::nullopt;
  if (!info->layout || !info->weights) return std::nullopt;
  return fit_context(*info->layout, *info->weights, *memory);
}

ModelSettings saved_settings_or_default(const Saved& saved, const std::string& model) {
  auto it = saved.settings.find(model);
  if (it != saved.settings.end()) return it->second;
  ModelSettings unsaved;
  unsaved.context_length = kUnsavedContext;
  return unsaved;
}

ModelSettings model_settings(const ModelState& state, const std::string& model) {
  ModelSettings settings = state.read([&](const Saved& saved) { return saved_settings_or_default(saved, model); });
  std::optional<std::uint32_t> max_context;
  if (std::optional<Info> info = state.info(model)) max_context = info->max_context;
  std::optional<std::uint32_t> fit = fit_for_model(state, model);

  if (max_context) settings.context_length = std::min(settings.context_length, *max_context);
  if (fit) {
    std::uint32_t cap = settings.over_limit ? allowed_context(*fit, max_context) : *fit;
    settings.context_length = std::min(settings.context_length, cap);
  }
  return settings;
}

namespace {

// What the last scan of the runtime log found. The log only grows while the
// runtime runs (and is emptied when it starts), and it can grow large, so an
// unchanged log is not read again and a grown one only from the end of the
// last complete line already parsed. `head` tells a log that was emptied
// and written again from one that grew.
struct LogScan {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::file_time_type mtime;
  std::uint64_t parsed = 0;  // bytes of complete lines already in `gpus`
  std::string head;
  std::string anchor;  // the bytes just before `parsed`
  std::vector<hardware::RuntimeGpu> gpus;    // from the complete lines
  std::vector<hardware::RuntimeGpu> result;  // the last answer, unfinished line included
};

constexpr std::size_t kCheckBytes = 256;
constexpr std::size_t kReadBlock = 1 << 20;

void append_gpus(std::vector<hardware::RuntimeGpu>& out, std::string_view lines) {
  for (hardware::RuntimeGpu& gpu : hardware::runtime_gpus(utf8::make_valid(lines))) out.push_back(std::move(gpu));
}

// Up to `count` bytes from `offset`; fewer at the end of the file.
std::string read_at(std::ifstream& in, std::uint64_t offset, std::uint64_t count) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The GPUs of the log at `path`, read as little as the last scan allows.
// Lines are cut at '\n', which never falls inside a UTF-8 sequence, so
// decoding line by line gives the same text as decoding the whole file.
std::vector<hardware::RuntimeGpu> scan_log(LogScan& scan, const std::filesystem::path& path) {
  std::error_code size_error;
  std::error_code time_error;
  std::uint64_t size = std::filesystem::file_size(path, size_error);
  std::filesystem::file_time_type mtime = std::filesystem::last_write_time(path, time_error);
  bool stated = !size_error && !time_error;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    scan = LogScan{};
    return {};
  }
  if (scan.path == path && scan.size == size && scan.mtime == mtime && stated) return scan.result;

  std::string head = read_at(in, 0, kCheckBytes);
  bool grew = stated && scan.path == path && size >= scan.size && head.starts_with(scan.head) &&
              read_at(in, scan.parsed - scan.anchor.size(), scan.anchor.size()) == scan.anchor;
  if (!grew) scan = LogScan{path, 0, {}, 0, {}, {}, {}, {}};
  scan.size = size;
  scan.mtime = mtime;
  scan.head = head;

  in.clear();
  in.seekg(static_cast<std::streamoff>(scan.parsed));
  std::string pending;  // the unfinished last line so far
  std::string block(kReadBlock, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    pending.append(block.data(), static_cast<std::size_t>(in.gcount()));
    std::size_t end = pending.rfind('\n');
    if (end == std::string::npos) continue;
    append_gpus(scan.gpus, std::string_view(pending).substr(0, end + 1));
    scan.parsed += end + 1;
    pending.erase(0, end + 1);
  }
  std::uint64_t anchor_size = std::min<std::uint64_t>(scan.parsed, kCheckBytes);
  scan.anchor = read_at(in, scan.parsed - anchor_size, anchor_size);
  // Without a size and time to compare, the next scan starts over.
  if (!stated) scan.path.clear();
  std::vector<hardware::RuntimeGpu> gpus = scan.gpus;
  // A last line without its line end yet counts now and is read again once
  // it is finished.
  append_gpus(gpus, pending);
  scan.result = gpus;
  return gpus;
}

std::mutex log_scan_mutex;
LogScan log_scan;

}  // namespace

void refresh_runtime_memory(ModelState& state) {
  std::vector<hardware::RuntimeGpu> gpus;
  {
    std::lock_guard lock(log_scan_mutex);
    gpus = scan_log(log_scan, ollama::log_path());
  }
  if (gpus.empty()) return;
  state.set_runtime_memory(gpu_memory_from(gpus));
}

std::optional<GpuMemory> gpu_memory_from(const std::vector<hardware::RuntimeGpu>& gpus) {
  std::optional<GpuMemory> memory;
  for (const hardware::RuntimeGpu& gpu : gpus) {
    if (gpu.integrated || gpu.total == 0) continue;
    if (!memory) memory.emplace();
    else memory->gpu += " + ";
    memory->gpu += gpu.name;
    memory->total = sat::add(memory->total, gpu.total);
    memory->other = sat::add(memory->other, gpu.total > gpu.available ? gpu.total - gpu.available : 0);
  }
  return memory;
}

}  // namespace tessivar::active_model
