// records/gpu_queue: the entries of the GPU status. Owns a waiting or
// running lease, a finished lease, and the kind and priority words. These
// are only ever written, as values with sorted keys.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records {

// Enumerators pair by position with the words in this type's json_shape: Image is 1 and takes the
// second word, "image". Change both together, or values are written under the wrong word.
enum class GpuKind { Llm, Image, Video };
enum class GpuPriority { Interactive, Image, Video, Background };
enum class GpuOutcome { Done, Cancelled, Reclaimed };

struct GpuLoading {
  std::uint64_t since = 0;                   // Unix ms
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
  // Optional, so that a lease without a grant time differs from one granted at 0; queued_at has no
  // such state and reads 0 until it is set.
  std::optional<std::uint64_t> granted_at;
  // The defaulted comparison covers each member, so a field added above takes part in equality
  // without further work.
  bool operator==(const GpuQueueEntry&) const = default;
};

// Carries no priority, model or run, so whoever turns a queue entry into this record drops them.
struct GpuLeaseRecord {
  std::string id;
  GpuKind kind = GpuKind::Llm;
  std::string app;
  std::string label;
  // Starts as Done, so a cancelled or reclaimed lease must set it explicitly or it is reported as
  // "done".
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

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const GpuKind*) { return json::words<GpuKind>("llm", "image", "video"); }
// Four words for four enumerators, in the same order. A priority inserted in the middle of the
// enum needs its word at the same place here, or those after it shift by one.
constexpr auto json_shape(const GpuPriority*) {
  return json::words<GpuPriority>("interactive", "image", "video", "background");
}
constexpr auto json_shape(const GpuOutcome*) { return json::words<GpuOutcome>("done", "cancelled", "reclaimed"); }
constexpr auto json_shape(const GpuLoading*) {
  // No omit flag on estimateMs, so the key stays present with null when there is no estimate.
  return json::record<GpuLoading>("GpuLoading", json::field("since", &GpuLoading::since),
                                  json::field("estimateMs", &GpuLoading::estimate_ms));
}
constexpr auto json_shape(const GpuQueueEntry*) {
  using E = GpuQueueEntry;
  // Marks the optional fields whose key disappears when empty. position and grantedAt go without
  // it and stay as null: an entry with no model and no number yet has no "model" key but does have
  // "position": null.
  constexpr unsigned o = json::omit_absent;
  return json::record<E>("GpuQueueEntry", json::field("id", &E::id), json::field("kind", &E::kind),
                         json::field("priority", &E::priority), json::field("app", &E::app),
                         json::field("label", &E::label), json::field("model", &E::model, o),
                         json::field("modelName", &E::model_name, o), json::field("run", &E::run, o),
                         json::field("loading", &E::loading, o), json::field("position", &E::position),
                         json::field("queuedAt", &E::queued_at), json::field("grantedAt", &E::granted_at));
}
constexpr auto json_shape(const GpuLeaseRecord*) {
  using R = GpuLeaseRecord;
  // None of these fields is optional, so a finished lease has the same set of keys whatever its
  // outcome.
  return json::record<R>("GpuLeaseRecord", json::field("id", &R::id), json::field("kind", &R::kind),
                         json::field("app", &R::app), json::field("label", &R::label),
                         json::field("outcome", &R::outcome), json::field("waitedMs", &R::waited_ms),
                         json::field("ranMs", &R::ran_ms), json::field("finishedAt", &R::finished_at));
}

}  // namespace tessivar::records

// Each type listed here has its matching TESSIVAR_JSON_DEFINE in gpu_queue.cpp; a new record type
// needs a line in both places.
TESSIVAR_JSON_DECLARE(tessivar::records::GpuKind);
TESSIVAR_JSON_DECLARE(tessivar::records::GpuPriority);
TESSIVAR_JSON_DECLARE(tessivar::records::GpuOutcome);
TESSIVAR_JSON_DECLARE(tessivar::records::GpuLoading);
TESSIVAR_JSON_DECLARE(tessivar::records::GpuQueueEntry);
TESSIVAR_JSON_DECLARE(tessivar::records::GpuLeaseRecord);
