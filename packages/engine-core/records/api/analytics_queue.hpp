// records/api/analytics_queue: one line of the analytics queue file, the
// event name and its properties, and the reader that takes back every line
// that still reads.
#pragma once

#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records::api {

struct Event {
  std::string event;
  std::map<std::string, nlohmann::json> properties;  // by key, later wins
  bool operator==(const Event&) const = default;
};

// The line without its line feed; the caller adds it.
std::string event_line(const Event& event);
// Lines that do not read are lost without a word.
std::vector<Event> read_event_lines(std::string_view content);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const Event*) {
  using T = Event;
  return json::record<T>("Event", json::field("event", &T::event), json::field("properties", &T::properties));
}

}  // namespace tessivar::records::api
