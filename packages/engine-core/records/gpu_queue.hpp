// records/gpu_queue: the entries of the GPU status. Owns a waiting or
// running lease, a finished lease, and the kind and priority words. These
// are only ever written, as values with sorted keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records {

enum class GpuKind { Llm, Image, Video };
enum class GpuPriority { Interactive, Image, Video, Background };
enum class GpuOutcome { Done, Cancelled, Reclaimed };

std::string_view gpu_kind_word(GpuKind kind);
std::string_view gpu_priority_word(GpuPriority priority);
std::string_view gpu_outcome_word(GpuOutcome outcome);

struct GpuLoading {
  std::uint64_t since = 0;                  // Unix ms
  std::optional<std::uint64_t> estimate_ms;  // null when no load time is known
  bool operator==(const GpuLoading&) const = default;
};

struct GpuQueueEntry {
  std::string id;
  GpuKind kind = GpuKind::Llm;
  GpuPriority priority = GpuPriority::Interactive;
  std::string app;
  std::string label;
  std::optional<std::string> model;
  std::optional<std::string> model_name;
  std::optional<std::string> run;
  std::optional<GpuLoading> loading;
  std::optional<std::uint64_t> position;  // from 1; null until numbered
  std::uint64_t queued_at = 0;
  std::optional<std::uint64_t> granted_at;
  bool operator==(const GpuQueueEntry&) const = default;
};

struct GpuLeaseRecord {
  std::string id;
  GpuKind kind = GpuKind::Llm;
  std::string app;
  std::string label;
  GpuOutcome outcome = GpuOutcome::Done;
  std::uint64_t waited_ms = 0;
  std::uint64_t ran_ms = 0;
  std::uint64_t finished_at = 0;
  bool operator==(const GpuLeaseRecord&) const = default;
};

nlohmann::json gpu_kind_value(GpuKind kind);
nlohmann::json gpu_queue_entry_value(const GpuQueueEntry& entry);
nlohmann::json gpu_lease_record_value(const GpuLeaseRecord& record);

// Put the list under `key` (`active`, `queue`) or under `recent`.
void put_gpu_entries(nlohmann::json& status, std::string_view key, const std::vector<GpuQueueEntry>& entries);
void put_gpu_recent(nlohmann::json& status, const std::vector<GpuLeaseRecord>& records);

}  // namespace tessivar::records
