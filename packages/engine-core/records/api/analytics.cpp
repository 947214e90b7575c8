#include "records/api/analytics.hpp"

#include "json/record.hpp"
#include "json/value.hpp"

namespace tessivar::records::api {

std::string event_line(const Event& event) { return json::write_compact(event); }

std::vector<Event> read_event_lines(std::string_view content) {
  std::vector<Event> events;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that is not UTF-8 is skipped like any other that does not read,
    // also where the bad bytes lie in a value the record passes over; the
    // lines around it stay.
    if (!json::valid_utf8(line)) continue;
    auto event = json::read<Event>(line);
    if (event) events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DEFINE(tessivar::records::api::ConsentBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::EventBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::AnalyticsStateFile);
TESSIVAR_JSON_DEFINE(tessivar::records::api::Event);
