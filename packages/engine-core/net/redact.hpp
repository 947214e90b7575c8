// net/redact: the one redactor for log lines built from outside errors or
// addresses, and the one escaper of control characters in them. Bearer
// tokens, Telegram bot tokens in paths, access_token parameters (query or
// fragment), sk- keys, engine client secrets and the userinfo of URLs are
// replaced before a line reaches a log, an event or an error text.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::net {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redact(std::string_view text);

// The text made valid UTF-8, with every byte below 0x20 and 0x7F written as
// \xNN: an outside value cannot end a log line and forge the next one.
std::string escape_controls(std::string_view text);

}  // namespace tessivar::net
