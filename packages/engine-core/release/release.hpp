// release: the release-check client, the one way the engine and the hub
// reach the release host (published catalogs, app releases). Owns its
// settings: the guard's redirect rule under "Release check" and the
// connect time-out.
#pragma once

#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <string>

namespace tessivar::release {

inline constexpr std::chrono::seconds kConnectTimeout{10};

// A new client; the error is the client library's text.
Result<net::HttpClient, std::string> http_client(const boost::asio::any_io_executor& executor);

}  // namespace tessivar::release
