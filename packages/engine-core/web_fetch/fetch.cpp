// The network half of the page fetch: the address rules, name resolution off
// the worker threads, one guarded and pinned request per hop, and the body
// read up to its limit.
#include "base/ascii.hpp"
#include "web_fetch/web_fetch.hpp"

#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"
#include "base/utf8.hpp"
#include "web_fetch/unicode_space.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace tessivar::web_fetch {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kUserAgent = "TessivarEngine/0.1.0 (+https://tessivar.com)";
constexpr std::string_view kAccept = "text/html,text/plain,application/json,text/markdown;q=0.9,*/*;q=0.5";
constexpr std::string_view kLocalPages = "Pages on this computer or the local network cannot be read.";

Result<FetchedPage, FetchError> fail(std::string_view code, std::string message) {
  return Err(FetchError{std::string(code), std::move(message)});
}

bool is_visible_ascii(std::string_view s) {
  for (char c : s)
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  return true;
}

bool is_local_name(std::string_view host) {
  if (host == "localhost") return true;
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".lan", ".home.arpa"})
    if (host.ends_with(suffix)) return true;
  return false;
}

bool is_ip_literal(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool in_block(const unsigned char (&a)[4], std::uint32_t base, unsigned prefix) {
  std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (v & mask) == (base & mask);
}

bool starts_with_bits(const unsigned char (&a)[16], std::initializer_list<unsigned char> bytes, unsigned bits) {
  unsigned i = 0;
  for (unsigned char b : bytes) {
    if (bits == 0) break;
    unsigned take = bits < 8 ? bits : 8;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (b & mask)) return false;
    bits -= take;
    ++i;
  }
  return true;
}

bool is_public_ipv6(const unsigned char (&a)[16]) {
  unsigned char v4[4];
  auto embedded = [&](int at) {
    std::memcpy(v4, a + at, 4);
    return is_public_ipv4(v4);
  };
  // Forms that carry an IPv4 address are judged by it: IPv4-mapped
  // ::ffff:0:0/96, IPv4-compatible ::/96 (:: and ::1 included), NAT64
  // 64:ff9b::/96 and 6to4 2002::/16.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr unsigned char kZero[12] = {};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kZero, 12) == 0 || std::memcmp(a, kNat64, 12) == 0)
    return embedded(12);
  if (a[0] == 0x20 && a[1] == 0x02) return embedded(2);
  if (starts_with_bits(a, {0xFE, 0x80}, 10)) return false;  // link-local
  if (starts_with_bits(a, {0xFE, 0xC0}, 10)) return false;  // site-local (deprecated, still routed locally)
  if (starts_with_bits(a, {0xFC}, 7)) return false;         // unique local
  if (a[0] == 0xFF) return false;                           // multicast
  if (starts_with_bits(a, {0x20, 0x01, 0x0D, 0xB8}, 32)) return false;  // documentation
  return true;
}

// Default-constructible, as the pool hand-over needs.
struct Lookup {
  std::vector<std::string> addresses;
  std::optional<std::string> error;
};

Lookup resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Lookup{{}, std::string(::gai_strerror(rc))};
  Lookup out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (addr != nullptr && ::inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) out.addresses.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

struct Hop {
  net::Url url;
  std::string pin;  // the checked address for a name, empty for a literal
};

// The rules every address passes, the first and each redirect target.
asio::awaitable<Result<Hop, FetchError>> approve(net::Url url, const Seams& seams) {
  auto refuse = [](std::string_view code, std::string message) -> Result<Hop, FetchError> {
    return Err(FetchError{std::string(code), std::move(message)});
  };
  if (auto allowed = net_guard::check_url(url.href(), net_guard::kWebPage); !allowed)
    co_return refuse("blocked", std::move(allowed).error());
  if (url.scheme() != "http" && url.scheme() != "https")
    co_return refuse("blocked_address", "Only http and https pages can be read.");
  if (!url.has_host() || url.host().empty()) co_return refuse("invalid_url", "This address has no host.");
  std::string bare = ascii::lower(url.host());
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  if (is_local_name(bare)) co_return refuse("blocked_address", std::string(kLocalPages));
  std::string literal = bare;
  while (!literal.empty() && literal.front() == '[') literal.erase(0, 1);
  while (!literal.empty() && literal.back() == ']') literal.pop_back();
  if (is_ip_literal(literal)) {
    if (!seams.is_public(literal)) co_return refuse("blocked_address", std::string(kLocalPages));
    co_return Hop{std::move(url), {}};
  }
  auto port = url.port_or_default().value_or(0);
  auto addresses = co_await seams.resolve(bare, port);
  if (!addresses) co_return refuse("fetch_failed", "Could not find " + bare + ": " + addresses.error());
  if (addresses->empty()) co_return refuse("fetch_failed", "Could not find " + bare + ".");
  for (const auto& a : *addresses)
    if (!seams.is_public(a))
      co_return refuse("blocked_address",
                       "This address points to this computer or the local network, so it cannot be read.");
  std::string pin = addresses->front();
  co_return Hop{std::move(url), std::move(pin)};
}

struct Answer {
  std::string url;
  std::string content_type;
  std::string body;
  bool truncated = false;
};

// Appends chunks up to the limit; the rest of the body is never read.
asio::awaitable<Result<Answer, FetchError>> read_body(net::HttpStream& stream, Answer answer) {
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) co_return Err(FetchError{"fetch_failed", chunk.error().message});
    if (!*chunk) break;
    const std::string& data = **chunk;
    std::size_t room = kBodyLimit - answer.body.size();
    if (data.size() <= room) {
      answer.body += data;
      continue;
    }
    answer.body.append(data, 0, room);
    answer.truncated = true;
    break;
  }
  co_return answer;
}

asio::awaitable<Result<Answer, FetchError>> fetch_answer(net::Url current, const Seams& seams) {
  auto executor = co_await asio::this_coro::executor;
  for (int redirects = 0;;) {
    auto hop = co_await approve(std::move(current), seams);
    if (!hop) co_return Err(std::move(hop).error());
    net::ClientBuilder builder;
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
    if (status >= 300 && status <= 399 && location && is_visible_ascii(*location)) {
      if (++redirects > kMaxRedirects) co_return Err(FetchError{"fetch_failed", "The page redirected too many times."});
      auto next = net::Url::parse(*location, &hop->url);
      if (!next) co_return Err(FetchError{"fetch_failed", "The page redirected to an invalid address."});
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299)
      co_return Err(FetchError{"fetch_failed", "The page answered " + status_text(status) + "."});
    Answer answer;
    answer.url = hop->url.href();
    auto type = net::find_header(stream->headers(), "content-type");
    if (type && is_visible_ascii(*type)) answer.content_type = std::string(*type);
    if (!is_text_type(answer.content_type))
      co_return Err(FetchError{"not_text", "This is not a text page (" + answer.content_type + ")."});
    co_return co_await read_body(*stream, std::move(answer));
  }
}

bool looks_like_html(const std::string& content_type, std::string_view text) {
  if (ascii::lower(content_type).find("html") != std::string::npos) return true;
  if (!content_type.empty()) return false;
  std::string_view rest = text;
  while (std::size_t len = space_at(rest, 0)) rest.remove_prefix(len);
  return rest.size() >= 14 && ascii::lower(rest.substr(0, 14)) == "<!doctype html";
}

}  // namespace

bool is_public_ipv4(const unsigned char (&a)[4]) {
  struct Block {
    unsigned char b0, b1, b2;
    unsigned prefix;
  };
  static constexpr Block kBlocks[] = {
      {0, 0, 0, 8},      {10, 0, 0, 8},    {100, 64, 0, 10},  {127, 0, 0, 8},    {169, 254, 0, 16},
      {172, 16, 0, 12},  {192, 0, 0, 24},  {192, 0, 2, 24},   {192, 168, 0, 16}, {198, 18, 0, 15},
      {198, 51, 100, 24}, {203, 0, 113, 24}, {224, 0, 0, 4},   {240, 0, 0, 4},
  };
  for (const auto& b : kBlocks) {
    std::uint32_t base = (std::uint32_t{b.b0} << 24) | (std::uint32_t{b.b1} << 16) | (std::uint32_t{b.b2} << 8);
    if (in_block(a, base, b.prefix)) return false;
  }
  return true;
}

bool is_public_ip(std::string_view address) {
  std::string text(address);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) return is_public_ipv6(v6);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return is_public_ipv4(v4);
  return false;
}

Seams system_seams(asio::thread_pool& pool) {
  Seams s;
  s.resolve = [&pool](std::string host, std::uint16_t port)
      -> asio::awaitable<Result<std::vector<std::string>, std::string>> {
    Lookup found =
        co_await runtime::on_pool(pool, [host = std::move(host), port] { return resolve_blocking(host, port); });
    if (found.error) co_return Err(std::move(*found.error));
    co_return std::move(found.addresses);
  };
  s.is_public = [](std::string_view address) { return is_public_ip(address); };
  return s;
}

asio::awaitable<Result<FetchedPage, FetchError>> fetch_page(std::string_view address, const Seams& seams) {
  auto url = net::Url::parse(trim_space(address));
  if (!url) co_return fail("invalid_url", "This is not a valid web address.");
  auto answer = co_await fetch_answer(std::move(*url), seams);
  if (!answer) co_return Err(std::move(answer).error());
  FetchedPage page;
  page.url = std::move(answer->url);
  page.content_type = std::move(answer->content_type);
  page.truncated = answer->truncated;
  std::string text = utf8::make_valid(answer->body);
  if (looks_like_html(page.content_type, text)) {
    HtmlText html = html_to_text(text);
    page.title = std::move(html.title);
    text = std::move(html.text);
  }
  if (count_chars(text) > kTextLimit) {
    text = std::string(first_chars(text, kTextLimit));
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
    std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
  }
  if (std::size_t q = text.find('?'); q != std::string::npos) {
    std::size_t hash = text.find('#', q);
    text.erase(q, hash == std::string::npos ? std::string::npos : hash - q);
  }
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : utf8::make_valid(text)) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace tessivar::web_fetch
