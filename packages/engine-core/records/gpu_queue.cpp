#include "records/gpu_queue.hpp"

#include <array>

namespace tessivar::records {
namespace {

constexpr std::array<std::string_view, 3> kKindWords = {"llm", "image", "video"};
constexpr std::array<std::string_view, 4> kPriorityWords = {"interactive", "image", "video", "background"};
constexpr std::array<std::string_view, 3> kOutcomeWords = {"done", "cancelled", "reclaimed"};

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view gpu_kind_word(GpuKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }
std::string_view gpu_priority_word(GpuPriority p) { return kPriorityWords[static_cast<std::size_t>(p)]; }
std::string_view gpu_outcome_word(GpuOutcome o) { return kOutcomeWords[static_cast<std::size_t>(o)]; }

nlohmann::json gpu_kind_value(GpuKind kind) { return std::string(gpu_kind_word(kind)); }

nlohmann::json gpu_queue_entry_value(const GpuQueueEntry& e) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = e.id;
  v["kind"] = gpu_kind_word(e.kind);
  v["priority"] = gpu_priority_word(e.priority);
  v["app"] = e.app;
  v["label"] = e.label;
  if (e.model) v["model"] = *e.model;
  if (e.model_name) v["modelName"] = *e.model_name;
  if (e.run) v["run"] = *e.run;
  if (e.loading) v["loading"] = {{"since", e.loading->since}, {"estimateMs", or_null(e.loading->estimate_ms)}};
  v["position"] = or_null(e.position);
  v["queuedAt"] = e.queued_at;
  v["grantedAt"] = or_null(e.granted_at);
  return v;
}

nlohmann::json gpu_lease_record_value(const GpuLeaseRecord& r) {
  return {{"id", r.id},
          {"kind", gpu_kind_word(r.kind)},
          {"app", r.app},
          {"label", r.label},
          {"outcome", gpu_outcome_word(r.outcome)},
          {"waitedMs", r.waited_ms},
          {"ranMs", r.ran_ms},
          {"finishedAt", r.finished_at}};
}

void put_gpu_entries(nlohmann::json& status, std::string_view key, const std::vector<GpuQueueEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(gpu_queue_entry_value(e));
  status[std::string(key)] = std::move(list);
}

void put_gpu_recent(nlohmann::json& status, const std::vector<GpuLeaseRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : records) list.push_back(gpu_lease_record_value(r));
  status["recent"] = std::move(list);
}

}  // namespace tessivar::records
