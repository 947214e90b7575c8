// records/api/analytics: the analytics routes' request bodies, the consent
// record analytics/state.json, and one line of the queue file
// analytics/queue.jsonl (the event name and its properties) with the reader
// that takes back every line that still reads.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records::api {

struct ConsentBody {
  bool granted = false;
  std::optional<std::string> source;
};
constexpr auto json_shape(const ConsentBody*) {
  using T = ConsentBody;
  return json::record<T>("ConsentBody", json::field("granted", &T::granted), json::field("source", &T::source));
}

struct EventBody {
  std::string event;
  nlohmann::json props;
  std::optional<std::string> app_version;
};
constexpr auto json_shape(const EventBody*) {
  using T = EventBody;
  return json::record<T>("EventBody", json::field("event", &T::event),
                         json::field("props", &T::props, json::has_default),
                         json::field("appVersion", &T::app_version));
}

// analytics/state.json. Default-constructed it is what a missing or broken
// file stands for.
struct AnalyticsStateFile {
  std::string consent = "unset";
  std::optional<std::uint64_t> decided_at;  // Unix ms of the last decision
  std::uint32_t consent_version = 1;
  std::string device_id;  // empty until the user decides
  std::optional<std::string> user_id;
  std::optional<std::string> user_key;

  bool operator==(const AnalyticsStateFile&) const = default;
};
constexpr auto json_shape(const AnalyticsStateFile*) {
  using T = AnalyticsStateFile;
  return json::record<T>("StateFile", json::field("consent", &T::consent), json::field("decidedAt", &T::decided_at),
                         json::field("consentVersion", &T::consent_version), json::field("deviceId", &T::device_id),
                         json::field("userId", &T::user_id), json::field("userKey", &T::user_key));
}

// One line of the queue file.
struct Event {
  std::string event;
  std::map<std::string, nlohmann::json> properties;  // by key, later wins
  bool operator==(const Event&) const = default;
};
constexpr auto json_shape(const Event*) {
  using T = Event;
  return json::record<T>("Event", json::field("event", &T::event), json::field("properties", &T::properties));
}

// The line without its line feed; the caller adds it.
std::string event_line(const Event& event);
// Lines that do not read are lost without a word.
std::vector<Event> read_event_lines(std::string_view content);

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::ConsentBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::EventBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::AnalyticsStateFile);
TESSIVAR_JSON_DECLARE(tessivar::records::api::Event);
