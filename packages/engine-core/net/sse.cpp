#include "net/sse.hpp"

#include "base/utf8.hpp"

namespace tessivar::net {

// Events handed out before are dropped here, so only the unfinished rest is
// ever moved.
void EventBuffer::append(std::string_view bytes) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

bool EventBuffer::next(std::string_view& event) {
  // An end is the "\n" that closes "\n\n" or "\r\n\r\n"; the first such "\n"
  // closes the earlier of the two. Each "\n" is judged by the bytes before
  // it, so the search resumes where the last one stopped.
  std::size_t i = scanned_ > start_ ? scanned_ : start_;
  std::string_view b = buffer_;
  for (;;) {
    std::size_t nl = b.find('\n', i);
    if (nl == std::string_view::npos) break;
    bool lf_lf = nl >= start_ + 1 && b[nl - 1] == '\n';
    bool crlf = nl >= start_ + 3 && b.substr(nl - 3, 4) == "\r\n\r\n";
    if (lf_lf || crlf) {
      event = b.substr(start_, nl + 1 - start_);
      start_ = scanned_ = nl + 1;
      return true;
    }
    i = nl + 1;
  }
  scanned_ = buffer_.size();
  return false;
}

std::string EventBuffer::take_rest() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scanned_ = 0;
  return rest;
}

namespace detail {

std::string valid_text(std::string_view bytes, bool& replaced) {
  replaced = !utf8::is_valid(bytes);
  return replaced ? utf8::make_valid(bytes) : std::string();
}

bool is_data_line(std::string_view line) { return line.starts_with("data:"); }

std::string_view data_payload(std::string_view line) { return utf8::trim_space(line.substr(5)); }

}  // namespace detail
}  // namespace tessivar::net
