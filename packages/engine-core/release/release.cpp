/*
 * Builds the HTTP client for release traffic: the guard's builder brings its rules, this code adds
 * both time limits, and a failed build is reduced to its message text.
 */
#include "release/release.hpp"

#include "net/guard.hpp"

namespace tessivar::release {

Result<net::HttpClient, std::string> http_client(const boost::asio::any_io_executor& executor,
                                                 std::chrono::milliseconds total) {
  auto builder = net_guard::client_builder(net_guard::kReleaseCheck);
  builder.connect_timeout(kConnectTimeout).total_timeout(total);
  auto client = builder.build(executor);
  if (!client) return Err(std::move(client).error().message);
  return std::move(client).value();
}

}  // namespace tessivar::release
