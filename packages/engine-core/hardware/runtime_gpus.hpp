// hardware/runtime_gpus: the GPUs that the local runtime reports in its own
// log ("inference compute" lines). Pure parsing over the log text, so it is
// tested on recorded lines; the log itself comes from ollama::read_log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::hardware {

// One GPU line of the runtime log. JSON names (hardware route): name,
// library, integrated, total, available, liveAvailable.
struct RuntimeGpu {
  std::string name;
  std::string library;  // as written in the log, e.g. "cuda"
  bool integrated = false;  // the line's type is "iGPU"
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes free when the runtime wrote the line
  // Never set here; the hardware route fills it from a live source.
  std::optional<std::uint64_t> live_available;
  bool operator==(const RuntimeGpu&) const = default;
};

// Every usable GPU line of the log, in log order; a GPU reported by several
// runtime starts appears once per line.
std::vector<RuntimeGpu> runtime_gpus(std::string_view log);

// "24.0 GiB" and the like as bytes: a decimal number, then an optional unit
// (B, KB..TB as powers of 1000, KiB..TiB as powers of 1024, case-sensitive).
// Saturates at the 64-bit range; negative or NaN gives 0.
std::optional<std::uint64_t> parse_size(std::string_view text);

// The value of ` key=` in a log line: up to the closing quote when quoted
// (absent without one), else the next run of non-space characters.
std::optional<std::string_view> log_field(std::string_view line, std::string_view key);

}  // namespace tessivar::hardware
