// The network half of the page fetch: the address rules, name resolution off
// the worker threads, one guarded and pinned request per hop, and the body
// read up to its limit.
#include "web_fetch/web_fetch.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/record.hpp"
#include "net/address.hpp"
#include "net/body.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "net/redact.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <chrono>
#include <utility>

namespace tessivar::web_fetch {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kUserAgent = "TessivarEngine/0.1.0 (+https://tessivar.com)";
constexpr std::string_view kAccept = "text/html,text/plain,application/json,text/markdown;q=0.9,*/*;q=0.5";
// Shared by the refusal by name and the refusal of a literal address, so both read the same to the
// user.
constexpr std::string_view kLocalPages = "Pages on this computer or the local network cannot be read.";

Result<FetchedPage, FetchError> fail(std::string_view code, std::string message) {
  return Err(FetchError{std::string(code), std::move(message)});
}

// Every name a page names is resolved and its addresses judged, so only the
// names that never reach the resolver's answer are refused by name: this
// computer and the link-local and home-network zones. (The endpoint rule in
// active_model/address.cpp refuses more by name: it judges before any lookup.)
constexpr std::string_view kLocalWholeNames[] = {"localhost"};
// Each suffix begins with a dot, so a host such as "mylan" does not end in ".lan".
constexpr std::string_view kLocalSuffixes[] = {".localhost", ".local", ".internal", ".lan", ".home.arpa"};
constexpr net::NameRules kLocalNames{false, kLocalWholeNames, kLocalSuffixes};

// The endpoint rule's ranges (active_model/address.cpp) and multicast. A
// page fetch follows addresses that pages and redirects hand it, so it
// refuses every range that is not global.
constexpr net::V4Range kRefusedV4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10},   {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
    {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 4},    {{240, 0, 0, 0}, 4},
};
// The number is the prefix length in bits: fe80 with 10 bits covers fe80 through febf, and fc with
// 7 bits covers both fc and fd.
constexpr net::V6Range kRefusedV6[] = {
    {{0xfe, 0x80}, 10},              // link-local
    {{0xfe, 0xc0}, 10},              // site-local
    {{0xfc}, 7},                     // unique local
    {{0xff}, 8},                     // multicast
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
};
constexpr net::AddressRules kRefused{kRefusedV4, kRefusedV6};

// Default-constructible, as the pool hand-over needs.
struct Lookup {
  std::vector<std::string> addresses;
  std::optional<std::string> error;
};

// Blocks its thread for the whole lookup, which is why system_seams runs it on the pool. Failure
// comes back in the error field, and the addresses become text because the seams pass them that
// way.
Lookup resolve_blocking(const std::string& host, std::uint16_t port) {
  auto found = net::system_resolve(host, port);
  if (!found) return Lookup{{}, std::move(found).error()};
  Lookup out;
  for (const net::IpAddress& ip : *found) out.addresses.push_back(ip.text());
  return out;
}

// An approved address, ready to be requested. fetch_answer hands a non-empty pin to the client
// builder.
struct Hop {
  net::Url url;
  std::string pin;  // the checked address for a name, empty for a literal
};

// The rules every address passes, the first and each redirect target.
asio::awaitable<Result<Hop, FetchError>> approve(net::Url url, const Seams& seams) {
  auto refuse = [](std::string_view code, std::string message) -> Result<Hop, FetchError> {
    return Err(FetchError{std::string(code), std::move(message)});
  };
  // The guard sees the whole address first, so a blocked one causes no name lookup.
  if (auto allowed = net_guard::check_url(url.href(), net_guard::kWebPage); !allowed)
    co_return refuse("blocked", std::move(allowed).error());
  if (url.scheme() != "http" && url.scheme() != "https")
    co_return refuse("blocked_address", "Only http and https pages can be read.");
  if (!url.has_host() || url.host().empty()) co_return refuse("invalid_url", "This address has no host.");
  // Lower case and no trailing dots, so "LOCALHOST." is compared as "localhost" and cannot slip
  // past the name rules by its spelling.
  std::string bare = ascii::lower(url.host());
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  if (net::is_local_name(bare, kLocalNames)) co_return refuse("blocked_address", std::string(kLocalPages));
  // The lookup comes last, after the checks that need no network. An empty pin is a success here
  // and means the host is already an address.
  auto pin = co_await pin_public_host(bare, url.port_or_default().value_or(0), seams);
  if (!pin) {
    // Turns each verdict into an error code and text. For a local name the address found stays in
    // the verdict and is not shown in the message.
    switch (pin.error().refusal) {
      case HostRefusal::kLocalLiteral: co_return refuse("blocked_address", std::string(kLocalPages));
      case HostRefusal::kLocalName:
        co_return refuse("blocked_address",
                         "This address points to this computer or the local network, so it cannot be read.");
      case HostRefusal::kLookupFailed: co_return refuse("fetch_failed", std::move(pin).error().message);
    }
  }
  co_return Hop{std::move(url), std::move(*pin)};
}

struct Answer {
  std::string url;
  std::string content_type;
  std::string body;
  bool truncated = false;
};

// Each turn of the loop approves one address, requests it, and then either follows a redirect or
// returns. The redirect count lives outside the turns, while the client and its pin are made anew
// for each hop.
asio::awaitable<Result<Answer, FetchError>> fetch_answer(net::Url current, const Seams& seams) {
  auto executor = co_await asio::this_coro::executor;
  for (int redirects = 0;;) {
    auto hop = co_await approve(std::move(current), seams);
    if (!hop) co_return Err(std::move(hop).error());
    net::ClientBuilder builder;
    // Redirects must come back to this loop; a client that followed them itself would skip approve
    // for the new address.
    builder.no_redirects()
        .total_timeout(std::chrono::milliseconds(kRequestTimeoutMs))
        .user_agent(std::string(kUserAgent));
    // Pin the name exactly as the client will see it in the address, so no
    // second lookup can land somewhere else.
    if (!hop->pin.empty()) builder.pin(hop->url.bare_host(), hop->pin);
    auto client = builder.build(executor);
    if (!client) co_return Err(FetchError{"fetch_failed", client.error().message});
    net::HttpRequest request;
    request.url = hop->url.href();
    request.headers.push_back({"Accept", std::string(kAccept)});
    auto stream = co_await client->open(std::move(request));
    if (!stream) co_return Err(FetchError{"fetch_failed", "The page did not answer: " + stream.error().message});
    int status = stream->status();
    auto location = net::find_header(stream->headers(), "location");
    // A 3xx reply without a usable Location is not followed and ends below as a failed status.
    if (status >= 300 && status <= 399 && location && is_visible_ascii(*location)) {
      // Counted before the comparison, so exactly kMaxRedirects redirects are followed and the
      // next one fails.
      if (++redirects > kMaxRedirects) co_return Err(FetchError{"fetch_failed", "The page redirected too many times."});
      auto next = net::Url::parse(*location, &hop->url);
      if (!next) co_return Err(FetchError{"fetch_failed", "The page redirected to an invalid address."});
      // Assigned before the next turn because approve has moved the old value away. The target
      // then passes the same rules as the first address.
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299)
      co_return Err(FetchError{"fetch_failed", "The page answered " + status_text(status) + "."});
    Answer answer;
    // The address that answered, which after redirects differs from the one asked for.
    answer.url = hop->url.href();
    auto type = net::find_header(stream->headers(), "content-type");
    // An unusable header leaves the type empty. is_text_type accepts that, and looks_like_html
    // then judges by the text itself.
    if (type && is_visible_ascii(*type)) answer.content_type = std::string(*type);
    // Checked before the body is read, so an image or archive costs no download of its content.
    if (!is_text_type(answer.content_type))
      co_return Err(FetchError{"not_text", "This is not a text page (" + answer.content_type + ")."});
    // Up to the limit; the rest of the body is never read.
    auto body = co_await net::read_body(*stream, {std::nullopt, kBodyLimit, true});
    if (!body) co_return Err(FetchError{"fetch_failed", std::move(body).error().message});
    answer.body = std::move(body->bytes);
    answer.truncated = body->truncated;
    co_return answer;
  }
}

bool looks_like_html(const std::string& content_type, std::string_view text) {
  if (ascii::lower(content_type).find("html") != std::string::npos) return true;
  // A declared type without "html" settles it: text/plain that opens with a doctype stays as it
  // is. Only an empty type leads to a look at the text.
  if (!content_type.empty()) return false;
  std::string_view rest = text;
  while (std::size_t len = utf8::space_at(rest, 0)) rest.remove_prefix(len);
  // The prefix is 14 bytes long, and the size test keeps a shorter text out of the comparison.
  return rest.size() >= 14 && ascii::lower(rest.substr(0, 14)) == "<!doctype html";
}

}  // namespace

// Yields the address to connect to, or an empty string when the host is itself a public address.
// It cleans the host again, so it can be called without approve.
asio::awaitable<Result<std::string, HostVerdict>> pin_public_host(std::string_view host, std::uint16_t port,
                                                                  const Seams& seams) {
  std::string bare = ascii::lower(host);
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  // An IPv6 literal carries brackets in a URL: "[::1]" must become "::1" before it can parse.
  std::string literal = bare;
  while (!literal.empty() && literal.front() == '[') literal.erase(0, 1);
  while (!literal.empty() && literal.back() == ']') literal.pop_back();
  if (net::IpAddress::parse(literal)) {
    if (!seams.is_public(literal)) co_return Err(HostVerdict{HostRefusal::kLocalLiteral, {}});
    co_return std::string();
  }
  auto addresses = co_await seams.resolve(bare, port);
  if (!addresses)
    co_return Err(HostVerdict{HostRefusal::kLookupFailed, "Could not find " + bare + ": " + addresses.error()});
  if (addresses->empty()) co_return Err(HostVerdict{HostRefusal::kLookupFailed, "Could not find " + bare + "."});
  // One address that is not public refuses the whole name, even when the others are public, so the
  // result does not depend on the resolver's order.
  for (const auto& a : *addresses)
    if (!seams.is_public(a)) co_return Err(HostVerdict{HostRefusal::kLocalName, a});
  co_return addresses->front();
}

// Tab, space and printable ASCII pass. Bytes above 0x7F fail whether char is signed or not, and an
// empty string passes.
bool is_visible_ascii(std::string_view s) {
  for (char c : s)
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  return true;
}

// Text that does not parse as an IP address counts as not public.
bool is_public_ip(std::string_view address) {
  auto ip = net::IpAddress::parse(address);
  return ip && net::is_public(*ip, kRefused);
}

// The resolver keeps a reference to the pool, so the pool must outlive the returned seams and
// every lookup started through them.
Seams system_seams(asio::thread_pool& pool) {
  Seams s;
  s.resolve = [&pool](std::string host,
                      std::uint16_t port) -> asio::awaitable<Result<std::vector<std::string>, std::string>> {
    // The host moves into the closure, which owns it while the pool thread works; the coroutine
    // waits without blocking its own thread.
    Lookup found =
        co_await runtime::on_pool(pool, [host = std::move(host), port] { return resolve_blocking(host, port); });
    if (found.error) co_return Err(std::move(*found.error));
    co_return std::move(found.addresses);
  };
  s.is_public = [](std::string_view address) { return is_public_ip(address); };
  return s;
}

// Parses, fetches, then turns the body into text. Validity, HTML conversion and the length cut
// must run in that order, as each works on the result of the one before.
asio::awaitable<Result<FetchedPage, FetchError>> fetch_page(std::string_view address, const Seams& seams) {
  auto url = net::Url::parse(utf8::trim_space(address));
  if (!url) co_return fail("invalid_url", "This is not a valid web address.");
  auto answer = co_await fetch_answer(std::move(*url), seams);
  if (!answer) co_return Err(std::move(answer).error());
  FetchedPage page;
  page.url = std::move(answer->url);
  page.content_type = std::move(answer->content_type);
  page.truncated = answer->truncated;
  // The body may be in any encoding or be cut inside a character at the byte limit, and the
  // character counts below need valid UTF-8.
  std::string text = utf8::make_valid(answer->body);
  if (looks_like_html(page.content_type, text)) {
    HtmlText html = html_to_text(text);
    page.title = std::move(html.title);
    text = std::move(html.text);
  }
  // This limit counts characters of the final text, not bytes of the page, so markup does not use
  // it up. Either limit sets truncated.
  if (utf8::count_chars(text) > kTextLimit) {
    text = std::string(utf8::first_chars(text, kTextLimit));
    page.truncated = true;
  }
  page.text = std::move(text);
  co_return page;
}

std::string loggable_url(std::string_view url) {
  std::string text(url);
  // Userinfo: between "//" and the last "@" of the authority.
  if (std::size_t slashes = text.find("//"); slashes != std::string::npos) {
    std::size_t start = slashes + 2;
    std::size_t end = text.find_first_of("/?#\\", start);
    if (end == std::string::npos) end = text.size();
    // Searching back from the end of the authority finds its last "@", so a login that itself
    // holds an "@" goes as a whole. An "@" in the path lies beyond end and is left alone.
    std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
  }
  if (std::size_t q = text.find('?'); q != std::string::npos) {
    // Without a fragment after the query, everything from the "?" on is erased.
    std::size_t hash = text.find('#', q);
    text.erase(q, hash == std::string::npos ? std::string::npos : hash - q);
  }
  return net::escape_controls(text);
}

}  // namespace tessivar::web_fetch

TESSIVAR_JSON_DEFINE(tessivar::web_fetch::FetchedPage);
