// net/redact: the one redactor for log lines built from outside errors or
// addresses. Bearer tokens, Telegram bot tokens in paths, access_token
// parameters (query or fragment), sk- keys, engine client secrets and the
// userinfo of URLs are replaced before a line reaches a log, an event or an
// error text.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::net {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redact(std::string_view text);

}  // namespace tessivar::net
