/*
 * Turns the GPU status records into JSON values, or stores lists of them inside a status object
 * the caller is building. The field names and words come from the shapes in the header.
 */
#include "records/gpu_queue.hpp"

#include "json/record.hpp"

namespace tessivar::records {

nlohmann::json gpu_kind_value(GpuKind kind) { return json::to_value(kind); }
nlohmann::json gpu_queue_entry_value(const GpuQueueEntry& entry) { return json::to_value(entry); }
nlohmann::json gpu_lease_record_value(const GpuLeaseRecord& record) { return json::to_value(record); }

void put_gpu_entries(nlohmann::json& status, std::string_view key, const std::vector<GpuQueueEntry>& entries) {
  // Assignment replaces a list already stored under the key. A null status becomes an object here,
  // while a non-object such as an array makes nlohmann throw.
  status[std::string(key)] = json::to_value(entries);
}

void put_gpu_recent(nlohmann::json& status, const std::vector<GpuLeaseRecord>& records) {
  status["recent"] = json::to_value(records);
}

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::GpuKind);
TESSIVAR_JSON_DEFINE(tessivar::records::GpuPriority);
TESSIVAR_JSON_DEFINE(tessivar::records::GpuOutcome);
TESSIVAR_JSON_DEFINE(tessivar::records::GpuLoading);
TESSIVAR_JSON_DEFINE(tessivar::records::GpuQueueEntry);
TESSIVAR_JSON_DEFINE(tessivar::records::GpuLeaseRecord);
