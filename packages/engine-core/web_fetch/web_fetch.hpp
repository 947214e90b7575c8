// web_fetch: reads one public web page as text for an app. Only http and
// https; hosts that name this computer or the local network are refused by
// name, by address literal and by what the name resolves to; every hop is
// put to the outbound guard, redirects are followed here one at a time, and
// each connection goes to the very address that was checked. HTML becomes
// plain text with a title; other text is handed back as received.
#pragma once

#include "base/result.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"
#include "net/status_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::web_fetch {

inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::size_t kTextLimit = 40'000;  // Unicode scalar values
inline constexpr std::uint32_t kRequestTimeoutMs = 15'000;  // one hop, body included

struct FetchedPage {
  std::string url;
  std::optional<std::string> title;
  std::string content_type;
  std::string text;
  bool truncated = false;
};

constexpr auto json_shape(const FetchedPage*) {
  using T = FetchedPage;
  return json::record<T>("FetchedPage", json::field("url", &T::url), json::field("title", &T::title),
                         json::field("contentType", &T::content_type), json::field("text", &T::text),
                         json::field("truncated", &T::truncated));
}

// `code` is one of invalid_url, blocked, blocked_address, fetch_failed,
// not_text; `message` is meant for the user.
struct FetchError {
  std::string code;
  std::string message;
};

// The numeric addresses a name resolves to, or the resolver's description
// of why it could not.
using Resolver = std::function<boost::asio::awaitable<Result<std::vector<std::string>, std::string>>(
    std::string host, std::uint16_t port)>;
using PublicCheck = std::function<bool(std::string_view address)>;

// How a fetch learns where a name points and which addresses it may reach.
struct Seams {
  Resolver resolve;
  PublicCheck is_public;
};

// The system resolver run on `pool`, and is_public_ip.
Seams system_seams(boost::asio::thread_pool& pool);

// Where one hop may connect. A numeric host is judged as it stands; a name
// is resolved through the seams and every address it gives must be public,
// and the connection then goes to the first of them (`pin`, empty for a
// numeric host), so no second lookup can land elsewhere. `host` is the
// host as the URL parser writes it, brackets and trailing dots allowed.
enum class HostRefusal {
  kLocalLiteral,   // a numeric host that is not public
  kLocalName,      // a name that resolves to an address that is not public (`message`)
  kLookupFailed,   // the name could not be resolved; `message` says why
};
struct HostVerdict {
  HostRefusal refusal;
  std::string message;
};
boost::asio::awaitable<Result<std::string, HostVerdict>> pin_public_host(std::string_view host, std::uint16_t port,
                                                                         const Seams& seams);

boost::asio::awaitable<Result<FetchedPage, FetchError>> fetch_page(std::string_view address, const Seams& seams);

struct HtmlText {
  std::optional<std::string> title;
  std::string text;
};
HtmlText html_to_text(std::string_view html);
std::string decode_entities(std::string_view run);
bool is_text_type(std::string_view content_type);

// Visible ASCII and tabs only: a header value that can be read as text.
bool is_visible_ascii(std::string_view s);

// A numeric IPv4 or IPv6 address (no brackets); false for anything else.
bool is_public_ip(std::string_view address);

// The texts of failed fetches name the status as net::status_text does.
using net::status_text;

// The address as the log may show it: no userinfo, no query, control
// characters escaped.
std::string loggable_url(std::string_view url);

}  // namespace tessivar::web_fetch

TESSIVAR_JSON_DECLARE(tessivar::web_fetch::FetchedPage);
