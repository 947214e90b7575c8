// net/sse: the framing of server-sent events read from an upstream reply.
// Owns where one event ends (its first blank line, in "\n\n" or "\r\n\r\n"
// form) and how an event's "data:" payloads are taken out, for everyone who
// reads such a stream chunk by chunk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar::net {

// Bytes of a stream as they arrive, cut into complete events. Each byte is
// looked at once while searching for an event's end, however the stream is
// split into chunks.
class EventBuffer {
 public:
  void append(std::string_view bytes);

  // The next complete event, terminator included, or false when the rest is
  // unfinished. The view stays valid until the next append or take_rest.
  bool next(std::string_view& event);

  // Everything not yet handed out as an event; the buffer is empty after.
  std::string take_rest();

  bool empty() const { return start_ == buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // where the unfinished event begins
  std::size_t scanned_ = 0;  // bytes already searched for an end
};

// Calls `f(payload)` for every line of `event` that begins with "data:",
// with the rest of the line trimmed of white space at both ends. Lines end at
// "\n" (a "\r" before it is dropped); the event is read as UTF-8 with invalid
// sequences replaced first.
template <class F>
void for_each_data(std::string_view event, F&& f);

namespace detail {
std::string valid_text(std::string_view bytes, bool& replaced);
std::string_view data_payload(std::string_view line);  // npos-data when not a data line
bool is_data_line(std::string_view line);
}  // namespace detail

template <class F>
void for_each_data(std::string_view event, F&& f) {
  bool replaced = false;
  std::string owned = detail::valid_text(event, replaced);
  std::string_view text = replaced ? std::string_view(owned) : event;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!detail::is_data_line(line)) continue;
    f(detail::data_payload(line));
  }
}

}  // namespace tessivar::net
