// memory/scrub: no secret enters the memory. Owns the ordered table of
// secret patterns (private keys, credentials in URLs, assignments and
// Authorization headers, values named as secrets, bearer tokens, the
// engine's own client secrets and the published key formats of the common
// services), the scrub marker that takes each secret's place, and the test
// whether a scrubbed text still holds anything worth keeping.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::memory::scrub {

inline constexpr std::string_view kMarker = "[secret removed]";

struct Scrubbed {
  std::string text;
  bool changed = false;  // the text differs from the input
};

// Every secret replaced by the marker; markers already in the text are left
// as they are. A text too long to scan, or one a pattern cannot finish
// within its limits, comes back as the marker alone: it is never kept
// unscrubbed.
Scrubbed scrub_secrets(std::string_view text);

// At least three letters or digits once the markers are taken out.
bool has_content(std::string_view text);

}  // namespace tessivar::memory::scrub
