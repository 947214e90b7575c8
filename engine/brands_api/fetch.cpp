// The brand image fetch: the name rule of the address, then every hop's
// host resolved and judged before the connection, which goes to the very
// address that was judged.
#include "brands_api/brands.hpp"

#include "base/ascii.hpp"
#include "base/test_hooks.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "net/address.hpp"
#include "net/body.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "web_fetch/web_fetch.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

namespace tessivar::brands_api {

namespace {

namespace asio = boost::asio;
using Fetched = Result<std::string, api::ErrorReply>;

constexpr int kMaxRedirects = 10;
constexpr std::string_view kTookTooLong = "The download took too long.";
constexpr std::string_view kLocalImages = "Local network images cannot be downloaded.";
constexpr std::string_view kTooLarge = "The image is too large.";

// What the address rule refuses by name alone; the hops' resolved
// addresses are judged by web_fetch's wider rule.
constexpr std::string_view kImageLocalHosts[] = {"", "localhost"};
constexpr std::string_view kImageLocalSuffixes[] = {".localhost", ".local"};
constexpr net::NameRules kImageLocalNames{false, kImageLocalHosts, kImageLocalSuffixes};
// 0.0.0.0 and 0.0.0.1 (as which the IPv6 :: and ::1 are judged), loopback,
// private and link-local; unique-local and link-local IPv6. Mapped and
// translated IPv6 forms are judged by the IPv4 address they carry.
constexpr net::V4Range kImageLocalV4[] = {
    {{0, 0, 0, 0}, 31},    {{10, 0, 0, 0}, 8},     {{127, 0, 0, 0}, 8},
    {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16}, {{169, 254, 0, 0}, 16},
};
constexpr net::V6Range kImageLocalV6[] = {{{0xfc}, 7}, {{0xfe, 0x80}, 10}};
constexpr net::AddressRules kImageLocalAddresses{kImageLocalV4, kImageLocalV6};

api::ErrorReply transfer_failure(std::string_view description) {
  return api::error_owned(502, "fetch_failed", "Could not download the image: " + std::string(description));
}

// The scheme and name rule that the first address and each redirect pass.
std::optional<api::ErrorReply> address_refusal(const net::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https")
    return api::error(400, "invalid_url", "Only http and https images can be downloaded.");
  if (is_local_host(url.host())) return api::error(400, "invalid_url", kLocalImages);
  return std::nullopt;
}

std::string image_type(const net::HttpHeaders& headers) {
  auto type = net::find_header(headers, "content-type");
  if (type && web_fetch::is_visible_ascii(*type)) {
    std::string_view value = type->substr(0, type->find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string mime = ascii::lower(value);
    if (mime.starts_with("image/")) return mime;
  }
  return "image/png";
}

struct Hop {
  std::string pin;  // the judged address; empty for a numeric host
};

// Where one hop may connect, or why it may not. The first address's local
// verdict is the address rule's answer; a later hop's is a failed transfer.
asio::awaitable<Result<Hop, api::ErrorReply>> vet_hop(const net::Url& url, bool first, const web_fetch::Seams& seams) {
  // A test's stand-in for a public site: its page server listens here.
  if (test_hooks::public_test_host(url.bare_host())) co_return Hop{"127.0.0.1"};
  auto pin = co_await web_fetch::pin_public_host(url.host(), url.port_or_default().value_or(0), seams);
  if (pin) co_return Hop{std::move(*pin)};
  const web_fetch::HostVerdict& verdict = pin.error();
  if (verdict.refusal == web_fetch::HostRefusal::kLookupFailed) co_return Err(transfer_failure(verdict.message));
  if (first) co_return Err(api::error(400, "invalid_url", kLocalImages));
  co_return Err(transfer_failure("The image address led to this computer or the local network."));
}

}  // namespace

bool is_local_host(std::string_view host) {
  std::string_view bare = host;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (auto ip = net::IpAddress::parse(ascii::lower(bare))) return !net::is_public(*ip, kImageLocalAddresses);
  return net::is_local_name(bare, kImageLocalNames);
}

asio::awaitable<Fetched> fetch_image(std::string_view address, const web_fetch::Seams& seams,
                                     std::chrono::milliseconds time_limit) {
  auto parsed = net::Url::parse(utf8::trim_space(address));
  if (!parsed) co_return Err(api::error(400, "invalid_url", "Invalid image address."));
  if (auto refused = address_refusal(*parsed)) co_return Err(std::move(*refused));
  net::Url url = std::move(*parsed);
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (int redirects = 0;;) {
    auto hop = co_await vet_hop(url, redirects == 0, seams);
    if (!hop) co_return Err(std::move(hop).error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return Err(transfer_failure(kTookTooLong));
    net::ClientBuilder builder;
    builder.no_redirects().total_timeout(left);
    if (!hop->pin.empty()) builder.pin(url.bare_host(), hop->pin);
    auto client = builder.build(executor);
    if (!client) co_return Err(api::error_owned(502, "fetch_failed", client.error().message));
    net::HttpRequest request;
    request.url = url.href();
    auto stream = co_await client->open(std::move(request));
    if (!stream) co_return Err(transfer_failure(stream.error().message));
    int status = stream->status();
    auto location = net::find_header(stream->headers(), "location");
    if (status >= 300 && status <= 399 && location && web_fetch::is_visible_ascii(*location)) {
      if (++redirects > kMaxRedirects) co_return Err(transfer_failure(net::kTooManyRedirects));
      auto next = net::Url::parse(*location, &url);
      if (!next) co_return Err(transfer_failure("The image address redirected to an invalid address."));
      if (auto refused = address_refusal(*next)) co_return Err(transfer_failure(refused->message));
      url = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299)
      co_return Err(
          api::error_owned(502, "fetch_failed", "Could not download the image (HTTP " + std::to_string(status) + ")."));
    std::string mime = image_type(stream->headers());
    if (net::announces_too_much(stream->headers(), kMaxFetched))
      co_return Err(api::error(502, "fetch_failed", kTooLarge));
    auto body = co_await net::read_body(*stream, {deadline, kMaxFetched, false});
    if (!body) {
      const net::BodyError& e = body.error();
      if (e.fault == net::BodyFault::kTooLarge) co_return Err(api::error(502, "fetch_failed", kTooLarge));
      co_return Err(transfer_failure(e.timed_out ? std::string(kTookTooLong) : e.message));
    }
    co_return "data:" + mime + ";base64," + crypto::base64_encode(body->bytes);
  }
}

}  // namespace tessivar::brands_api
