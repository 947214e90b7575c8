/*
 * Runs HTTP requests as a chain of hops, each a transfer started on the shared curl engine and
 * awaited through a reader. send() and open() both go through exchange(), which checks the
 * address, builds a plan, starts the transfer and, on a redirect it may follow, asks the rule,
 * adjusts the request and goes round again. send() returns the buffered answer, while open() hands
 * the reader to an HttpStream, whose read() takes chunks and wakes a paused transfer.
 * ClientBuilder collects the options and checks a pinned address before a client exists.
 */
#include "net/http_client.hpp"

#include "base/ascii.hpp"
#include "net/curl_engine.hpp"
#include "net/guard.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>

namespace tessivar::net {
namespace {

using boost::asio::awaitable;
using detail::CurlEngine;
using detail::Transfer;
using detail::TransferEvent;

// Headers that carry a secret: they make a request credential-bearing and
// are dropped when a redirect leaves the origin.
bool sensitive_header(std::string_view name) {
  for (std::string_view s :
       {"authorization", "proxy-authorization", "cookie", "x-api-key", "api-key", "x-goog-api-key"})
    if (ascii::iequals(name, s)) return true;
  return false;
}

// Three sources count: the caller's flag, credentials in the address, and a recognised header.
// exchange() asks again for each hop, with the headers and address as they are by then.
bool carries_credentials(const HttpRequest& r, const Url& url) {
  return r.credentials || url.has_credentials() ||
         std::any_of(r.headers.begin(), r.headers.end(), [](const HttpHeader& h) { return sensitive_header(h.name); });
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string first_env(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = env(n); !v.empty()) return v;
  return "";
}

// Accepts tab and 0x20 to 0x7e. Bytes from 0x80 up fail whether char is signed or not: they are
// either below the space or above '~'.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// The port is written out even when it is the default, so an https address without a port and one
// with :443 have the same origin.
std::string origin_of(const Url& u) {
  return u.scheme() + "://" + u.host() + ":" + std::to_string(u.port_or_default().value_or(0));
}

detail::TransferPlan make_plan(const Url& url, const HttpRequest& req, const ClientOptions& o, bool streamed) {
  detail::TransferPlan plan;
  plan.method = req.method;
  plan.url = url.href();
  for (const auto& h : req.headers) plan.header_lines.push_back(h.name + ": " + h.value);
  plan.body = req.body;
  plan.upload_file = req.upload_file;
  plan.streamed = streamed;
  plan.max_body = o.max_body;
  plan.total_timeout = req.total_timeout.count() > 0 ? req.total_timeout : o.total_timeout;
  plan.connect_timeout = o.connect_timeout;
  plan.stall_timeout = o.stall_timeout;
  plan.user_agent = o.user_agent;
  // The pin holds for one host; a redirect to another name is resolved as usual. This make_address
  // throws on bad text, which build() has already turned away. Brackets keep the colons of IPv6
  // apart from the separators: host h on https pinned to ::1 gives h:443:[::1].
  if (!o.pin_host.empty() && ascii::iequals(o.pin_host, url.bare_host())) {
    auto addr = boost::asio::ip::make_address(o.pin_address);
    std::string a = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    plan.resolve_entry = url.bare_host() + ":" + std::to_string(url.port_or_default().value_or(80)) + ":" + a;
  }
  // libcurl reads http_proxy only in lower case: in a CGI program
  // HTTP_PROXY can come from a request's Proxy header. This is no CGI
  // program, and the web page reader is meant to honour HTTP_PROXY, so it
  // is passed on explicitly.
  if (url.scheme() == "http" && env("http_proxy").empty() && !env("HTTP_PROXY").empty()) {
    plan.proxy = env("HTTP_PROXY");
    plan.no_proxy = first_env({"no_proxy", "NO_PROXY"});
  }
  // The library keeps its compiled-in bundle unless told; tests point these
  // at a test CA.
  plan.ca_bundle = first_env({"CURL_CA_BUNDLE", "SSL_CERT_FILE"});
  return plan;
}

struct Answer {
  std::unique_ptr<detail::TransferReader> reader;
  TransferEvent event;  // the head of a stream, the whole answer otherwise
  Url url;
};

// Where a 3xx answer sends us, if we follow it.
std::optional<std::string> redirect_location(const ClientOptions& o, const TransferEvent& ev) {
  // A 3xx without a usable Location is no error: with nothing returned here, exchange() gives the
  // answer to the caller as it stands.
  if (!o.follow_redirects || ev.status < 300 || ev.status > 399) return std::nullopt;
  auto loc = find_header(ev.headers, "location");
  if (!loc || !visible_ascii(*loc)) return std::nullopt;
  return std::string(*loc);
}

// Browsers' rewrite: 303 turns everything but HEAD into GET, 301 and 302
// turn POST into GET; 307 and 308 resend as they are.
void rewrite_for_redirect(HttpRequest& r, int status) {
  bool to_get = (status == 303 && r.method != "HEAD") || ((status == 301 || status == 302) && r.method == "POST");
  if (!to_get) return;
  // The body goes with the method, from both places it can come from, and so do the headers that
  // describe it. A PUT answered with 302 is left whole, but with 303 it becomes a GET.
  r.method = "GET";
  r.body.clear();
  r.upload_file.reset();
  std::erase_if(r.headers, [](const HttpHeader& h) {
    return ascii::iequals(h.name, "content-type") || ascii::iequals(h.name, "content-length");
  });
}

awaitable<Result<Answer, HttpError>> exchange(boost::asio::any_io_executor ex, const ClientOptions& o,
                                              HttpRequest request, bool streamed) {
  auto parsed = Url::parse(request.url);
  if (!parsed)
    co_return Err(
        HttpError{HttpErrorKind::kInvalidUrl, "Invalid address: " + std::string(url_error_text(parsed.error()))});
  Url url = std::move(*parsed);
  // Defaults come first and are not replaced: a name set in both lists is in the request twice.
  HttpHeaders merged = o.default_headers;
  merged.insert(merged.end(), request.headers.begin(), request.headers.end());
  request.headers = std::move(merged);
  std::vector<std::string> chain;
  for (;;) {
    if (url.scheme() != "http" && url.scheme() != "https")
      co_return Err(HttpError{HttpErrorKind::kInvalidUrl, "Only http and https addresses can be requested."});
    // Checked inside the loop, so a redirect from https to plain http is refused too while the
    // request still carries a secret.
    if (url.scheme() == "http" && carries_credentials(request, url) && !net_guard::is_loopback(url.host()))
      co_return Err(HttpError{HttpErrorKind::kInsecure,
                              "Credentials are sent only over https; refused plain http to " + url.host() + "."});
    auto t = std::make_shared<Transfer>(make_plan(url, request, o, streamed));
    if (auto st = t->setup(); !st) co_return Err(st.error());
    auto reader = std::make_unique<detail::TransferReader>(ex, t);
    CurlEngine::instance().start(std::move(t));
    // Added before the rule is asked, so the chain it sees includes the address that just
    // answered.
    chain.push_back(url.href());

    auto ev = co_await reader->next();
    if (!ev) co_return Err(ev.error());
    if (ev->error) co_return Err(*ev->error);
    auto location = redirect_location(o, *ev);
    if (!location) co_return Answer{std::move(reader), std::move(*ev), std::move(url)};
    reader.reset();  // ends a streamed hop

    auto target = Url::parse(*location, &url);
    if (!target) co_return Err(HttpError{HttpErrorKind::kTransfer, "The server redirected to an invalid address."});
    // A client's own rule replaces the default one, limit included, so it has to bound the chain
    // itself.
    auto allowed = o.redirect_rule ? o.redirect_rule(*target, chain) : default_redirect_rule(*target, chain);
    if (!allowed) co_return Err(HttpError{HttpErrorKind::kRedirectRefused, allowed.error()});
    rewrite_for_redirect(request, ev->status);
    // The headers, default ones too, are erased from the request itself and stay gone even if a
    // later hop returns to the first origin. The credentials flag stays set, so the plain http
    // check above still applies to later hops.
    if (origin_of(*target) != origin_of(url))
      std::erase_if(request.headers, [](const HttpHeader& h) { return sensitive_header(h.name); });
    request.url = target->href();
    url = std::move(*target);
  }
}

}  // namespace

// The view points into the given list and is valid only while that list lives unchanged.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Status<std::string> default_redirect_rule(const Url&, const std::vector<std::string>& chain) {
  // The chain counts the first request: with nine addresses in it the ninth redirect passes, with
  // ten the next is refused.
  if (chain.size() >= kMaxRedirectChain) return Err(std::string(kTooManyRedirects));
  return Ok{};
}

// ---- HttpStream ----------------------------------------------------------

HttpStream::HttpStream(std::unique_ptr<detail::TransferReader> reader, int status, HttpHeaders headers, std::string url)
    : reader_(std::move(reader)), status_(status), headers_(std::move(headers)), url_(std::move(url)) {}

// Defaulted here because the header only declares TransferReader, and unique_ptr needs the full
// type to delete it.
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

// An error or the end sets done_, and later reads give nothing: an error is reported once, so the
// caller must act on it then. A stream that was moved from has no reader and also gives nothing.
awaitable<Result<std::optional<std::string>, HttpError>> HttpStream::read() {
  if (!reader_ || done_) co_return std::optional<std::string>();
  auto ev = co_await reader_->next();
  if (!ev) {
    done_ = true;
    co_return Err(ev.error());
  }
  if (ev->kind == TransferEvent::kChunk) {
    // Resume only once half the queue is drained: resuming at every read
    // would bounce the transfer between paused and running per chunk.
    auto& t = reader_->transfer();
    // fetch_sub returns the count before this chunk was taken, hence the further minus one. If the
    // limit were 8, a paused transfer would resume with 4 or fewer chunks left.
    int left = t.queued.fetch_sub(1) - 1;
    if (left <= detail::kMaxQueuedChunks / 2 && t.paused.load()) CurlEngine::instance().resume(reader_->shared());
    co_return std::optional<std::string>(std::move(ev->data));
  }
  done_ = true;
  if (ev->error) co_return Err(*ev->error);
  co_return std::optional<std::string>();
}

void HttpStream::recycle(std::string chunk) {
  if (reader_ && !done_) reader_->transfer().give_back(std::move(chunk));
}

// ---- HttpClient ----------------------------------------------------------

HttpClient::HttpClient(boost::asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  auto a = co_await exchange(executor_, options_, std::move(request), false);
  if (!a) co_return Err(a.error());
  co_return HttpResponse{a->event.status, std::move(a->event.headers), std::move(a->event.data), a->url.href()};
}

awaitable<Result<HttpResponse, HttpError>> HttpClient::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  co_return co_await send(std::move(r));
}

// A status such as 404 still gives a stream; only a failure of the exchange itself comes back as
// an error.
awaitable<Result<HttpStream, HttpError>> HttpClient::open(HttpRequest request) {
  auto a = co_await exchange(executor_, options_, std::move(request), true);
  if (!a) co_return Err(a.error());
  co_return HttpStream(std::move(a->reader), a->event.status, std::move(a->event.headers), a->url.href());
}

// ---- ClientBuilder -------------------------------------------------------

ClientBuilder& ClientBuilder::redirect_rule(RedirectRule rule) {
  options_.redirect_rule = std::move(rule);
  return *this;
}
// A 3xx answer then goes back to the caller, and the redirect rule is not asked.
ClientBuilder& ClientBuilder::no_redirects() {
  options_.follow_redirects = false;
  return *this;
}
ClientBuilder& ClientBuilder::total_timeout(std::chrono::milliseconds t) {
  options_.total_timeout = t;
  return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds t) {
  options_.connect_timeout = t;
  return *this;
}
ClientBuilder& ClientBuilder::stall_timeout(std::chrono::milliseconds t) {
  options_.stall_timeout = t;
  return *this;
}
ClientBuilder& ClientBuilder::user_agent(std::string ua) {
  options_.user_agent = std::move(ua);
  return *this;
}
ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
  options_.default_headers.push_back({std::move(name), std::move(value)});
  return *this;
}
// One pin per client: a later call replaces the earlier one. The address is checked in build(),
// not here.
ClientBuilder& ClientBuilder::pin(std::string host, std::string address) {
  options_.pin_host = std::move(host);
  options_.pin_address = std::move(address);
  return *this;
}
ClientBuilder& ClientBuilder::max_body(std::size_t bytes) {
  options_.max_body = bytes;
  return *this;
}

Result<HttpClient, HttpError> ClientBuilder::build(boost::asio::any_io_executor executor) const {
  // An address without a host is not checked, since make_plan() ignores it. The error code form
  // reports bad text as a result instead of throwing. The options are copied into the client, so
  // one builder can build several.
  if (!options_.pin_host.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(options_.pin_address, ec);
    if (ec)
      return Err(HttpError{HttpErrorKind::kInvalidUrl,
                           "The pinned address " + options_.pin_address + " is not an IP address."});
  }
  return HttpClient(std::move(executor), options_);
}

}  // namespace tessivar::net
