// release: the release-check client, the one way the engine and the hub
// reach the release host (published catalogs, app releases, installers).
// Owns its settings: the guard's redirect rule under "Release check" and the
// connect time-out. download.hpp and signature.hpp hold the installer's
// download and its minisign check.
#pragma once

#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <string>

namespace tessivar::release {

inline constexpr std::chrono::seconds kConnectTimeout{10};

// A new client; the error is the client library's text. `total` limits each
// whole exchange, body included; zero leaves it unlimited.
Result<net::HttpClient, std::string> http_client(const boost::asio::any_io_executor& executor,
                                                 std::chrono::milliseconds total = {});

}  // namespace tessivar::release
