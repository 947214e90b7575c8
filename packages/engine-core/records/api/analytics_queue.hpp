// records/api/analytics_queue: one line of the analytics queue file, the
// event name and its properties, and the reader that takes back every line
// that still reads.
#pragma once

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

}  // namespace tessivar::records::api
