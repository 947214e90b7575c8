// analytics/records: the consent record analytics/state.json and the queued
// event, one line of analytics/queue.jsonl.
#pragma once

#include "json/record.hpp"
#include "records/api/analytics_queue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tessivar::analytics {

using records::api::Event;

inline constexpr const char* kGranted = "granted";  // the only consent that allows events

// The consent record. Default-constructed it is what a missing or broken
// file stands for.
struct StateFile {
  std::string consent = "unset";
  std::optional<std::uint64_t> decided_at;  // Unix ms of the last decision
  std::uint32_t consent_version = 1;
  std::string device_id;  // empty until the user decides
  std::optional<std::string> user_id;
  std::optional<std::string> user_key;

  bool operator==(const StateFile&) const = default;

  friend constexpr auto json_shape(const StateFile*) {
    using T = StateFile;
    return json::record<T>("StateFile",
        json::field("consent", &T::consent),
        json::field("decidedAt", &T::decided_at),
        json::field("consentVersion", &T::consent_version),
        json::field("deviceId", &T::device_id),
        json::field("userId", &T::user_id),
        json::field("userKey", &T::user_key));
  }
};

}  // namespace tessivar::analytics
