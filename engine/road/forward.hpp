// road/forward: one pinned request per send to an address outside this
// machine that the user typed: the vetting of the address (its name lookup
// runs on the blocking pool), the pin it gives, and the client that connects
// only there (so no second name lookup can answer with this machine or a
// local network) and follows no redirect; certificate and host-name checks
// stay on.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::active_model {
struct VettedAddress;
}  // namespace tessivar::active_model

namespace tessivar::road {

// The start of the 502 when a custom endpoint sends no answer head; the
// transfer's own error follows.
inline constexpr std::string_view kNoAnswer = "The custom endpoint did not answer: ";

// A custom endpoint address vetted as typed: the name lookup blocks, so it
// runs on the pool, and a passing answer is kept for a while
// (active_model::VettingCache). The answer names the addresses a connection
// may be pinned to.
boost::asio::awaitable<Result<active_model::VettedAddress, std::string>> vet_address(api::AppState& state,
                                                                                     const std::string& address);

// Where a request to a vetted endpoint connects: the host of its address
// and one IP address that host was vetted to.
struct Pin {
  std::string host;
  std::string address;
};

// The pin of a vetted address: its first resolved address. None when the
// vetting found no address, as a connection would then have to look the
// name up again.
std::optional<Pin> pin_of(const active_model::VettedAddress& vetted);

// An answer head with its body still to come; the client that runs the
// transfer travels with it.
struct OpenAnswer {
  std::unique_ptr<net::HttpClient> client;
  net::HttpStream stream;
};

// A fresh client for this one request, pinned and without redirects, and
// the answer head. `total` bounds the whole exchange, body included; zero
// (the forwarding road) sets no limit of the engine's own.
boost::asio::awaitable<Result<OpenAnswer, net::HttpError>> open_pinned(boost::asio::any_io_executor executor,
                                                                       const Pin& pin, net::HttpRequest request,
                                                                       std::chrono::milliseconds total = {});

// POST of `body` as compact JSON to `address`, the key (when there is one)
// as a Bearer token. No header of the app's is passed on.
boost::asio::awaitable<Result<OpenAnswer, net::HttpError>> forward_client(boost::asio::any_io_executor executor,
                                                                          const Pin& pin, std::string address,
                                                                          const std::optional<std::string>& key,
                                                                          const nlohmann::json& body);

}  // namespace tessivar::road
