/*
 * Sends a request to an address the user typed, connecting to an IP address that came out of its
 * vetting. The order is vet_address, then pin_of on its result, then forward_client or open_pinned
 * with that pin. forward_client only shapes the JSON POST; the header check, the fresh client and
 * the opening are in open_pinned.
 */
#include "road/forward.hpp"

#include "active_model/address.hpp"
#include "api/app_state.hpp"
#include "api/http/message.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"

#include <utility>

namespace tessivar::road {
namespace {

// Process-wide, as a DNS cache is: an answer holds for any engine state.
active_model::VettingCache& vetting_cache() {
  static active_model::VettingCache cache;
  return cache;
}

}  // namespace

boost::asio::awaitable<Result<active_model::VettedAddress, std::string>> vet_address(api::AppState& state,
                                                                                     const std::string& address) {
  if (auto kept = vetting_cache().find(address)) co_return std::move(*kept);
  std::optional<Result<active_model::VettedAddress, std::string>> vetted;
  // The lambda writes to vetted through a reference into this coroutine's frame, so the await must
  // end before vetted is read.
  co_await runtime::run_on_pool(*state.blocking, [&] {
    vetted.emplace(active_model::vet_endpoint_address(address, active_model::system_resolve));
  });
  // A failed vetting is not kept, so the next call for that address looks it up afresh.
  if (*vetted) vetting_cache().keep(address, **vetted);
  co_return std::move(*vetted);
}

std::optional<Pin> pin_of(const active_model::VettedAddress& vetted) {
  if (vetted.resolved.empty()) return std::nullopt;
  return Pin{vetted.host, vetted.resolved.front().text()};
}

boost::asio::awaitable<Result<OpenAnswer, net::HttpError>> open_pinned(boost::asio::any_io_executor executor,
                                                                       const Pin& pin, net::HttpRequest request,
                                                                       std::chrono::milliseconds total) {
  // A stored key is the user's text: a line break in it would start a
  // header of its own.
  for (const auto& header : request.headers) {
    // Checked before a client is built, so nothing is sent. The error names the header and leaves
    // out its value, which may hold the key.
    if (!api::is_header_value(header.value))
      co_return Err(net::HttpError{net::HttpErrorKind::kTransfer,
                                   "The " + header.name + " header holds a byte that cannot be sent."});
  }
  auto built =
      net::ClientBuilder().pin(pin.host, pin.address).no_redirects().total_timeout(total).build(std::move(executor));
  if (!built) co_return Err(std::move(built).error());
  // On the heap, so the client stays in place while OpenAnswer is moved; the stream member is
  // declared after it and so is destroyed first.
  auto client = std::make_unique<net::HttpClient>(std::move(*built));
  auto stream = co_await client->open(std::move(request));
  if (!stream) co_return Err(std::move(stream).error());
  co_return OpenAnswer{std::move(client), std::move(*stream)};
}

boost::asio::awaitable<Result<OpenAnswer, net::HttpError>> forward_client(boost::asio::any_io_executor executor,
                                                                          const Pin& pin, std::string address,
                                                                          const std::optional<std::string>& key,
                                                                          const nlohmann::json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers.push_back({"Content-Type", "application/json"});
  // Without a key the header is left out altogether; key abc gives "Bearer abc", and open_pinned
  // still checks its bytes.
  if (key) request.headers.push_back({"Authorization", "Bearer " + *key});
  request.body = json::write_compact(body);
  co_return co_await open_pinned(std::move(executor), pin, std::move(request));
}

}  // namespace tessivar::road
