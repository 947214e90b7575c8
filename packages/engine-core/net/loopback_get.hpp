// loopback_get: the quick check of a service on 127.0.0.1 (the local
// runtime's version call). Only the status matters to its callers; it runs
// on the kept connections of net/loopback_post.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::net {

// The reply's status, or nothing when there was no answer within `limit`
// (refused, reset, malformed, late, or a connection that met itself).
boost::asio::awaitable<std::optional<unsigned>> loopback_get_status(std::uint16_t port, std::string_view target,
                                                                    std::chrono::milliseconds limit);

// The same from local port `from`, on a fresh connection: lets tests make the
// connection that meets itself, which the kernel can make on its own when it
// picks a local port equal to a target in its range for outgoing connections.
boost::asio::awaitable<std::optional<unsigned>> loopback_get_status_from(std::uint16_t from, std::uint16_t port,
                                                                         std::string_view target,
                                                                         std::chrono::milliseconds limit);

}  // namespace tessivar::net
