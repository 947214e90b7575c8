// loopback_get: a plain HTTP/1.1 GET to a service on 127.0.0.1, for the local
// runtime's quick checks. Only the status matters to its callers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::net {

// The reply's status, or nothing when there was no answer within `limit`
// (refused, reset, malformed or late).
boost::asio::awaitable<std::optional<unsigned>> loopback_get_status(std::uint16_t port, std::string_view target,
                                                                    std::chrono::milliseconds limit);

}  // namespace tessivar::net
