// net/http_client: outbound HTTP(S) on libcurl. One curl-multi thread runs
// every transfer and posts heads, body chunks and completions back into Asio
// channels, so awaiting a request never holds a pool thread. Redirects are
// followed by our own loop (curl never follows), each hop put to the
// client's redirect rule. Curl handles never leave net/.
#pragma once

#include "base/result.hpp"
#include "net/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::net {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first header of that name (names compare without case).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

enum class HttpErrorKind {
  kInvalidUrl,       // the address does not parse
  kInsecure,         // credentials over plain http to a host that is not loopback
  kRedirectRefused,  // the redirect rule refused a hop
  kConnect,          // no connection (refused, resolve failure, proxy)
  kTimeout,          // connect or total time limit
  kTls,              // certificate or host-name verification, handshake
  kTooLarge,         // a buffered body passed its cap
  kCancelled,        // the awaiting coroutine was cancelled
  kUpload,           // the upload file could not be read
  kTransfer,         // anything else while sending or receiving
};

// `message` is safe to log: built from outside texts through net::redact.
struct HttpError {
  HttpErrorKind kind;
  std::string message;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When set, the body is streamed from this file instead of `body`.
  std::optional<std::filesystem::path> upload_file;
  // The request carries a secret that no recognised header shows.
  bool credentials = false;
  // Replaces the client's total_timeout for this request when above 0, so
  // one client can serve calls of different limits.
  std::chrono::milliseconds total_timeout{0};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::string url;  // the address that answered, after redirects
};

// Asked before each redirect with the target and the addresses already
// requested in the chain (the first request included). An error refuses the
// hop and becomes the request's error text.
using RedirectRule = std::function<Status<std::string>(const Url& target, const std::vector<std::string>& chain)>;

namespace detail {
class TransferReader;
}  // namespace detail

// A response whose body arrives chunk by chunk. At most a few chunks wait
// in memory: the transfer pauses while the reader is behind. Dropping the
// stream ends the transfer.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  const std::string& url() const { return url_; }

  // The next chunk; nothing at the end of the body.
  boost::asio::awaitable<Result<std::optional<std::string>, HttpError>> read();
  // Hands a chunk that was read, and is done with, back for the next ones:
  // a long body then cycles through a few warm buffers instead of taking
  // fresh memory, and the page faults that come with it, for every chunk.
  void recycle(std::string chunk);

 private:
  friend class HttpClient;
  HttpStream(std::unique_ptr<detail::TransferReader> reader, int status, HttpHeaders headers, std::string url);
  std::unique_ptr<detail::TransferReader> reader_;
  int status_ = 0;
  HttpHeaders headers_;
  std::string url_;
  bool done_ = false;
};

struct ClientOptions {
  bool follow_redirects = true;
  RedirectRule redirect_rule;  // empty: at most nine redirects
  std::chrono::milliseconds total_timeout{0};  // per hop, 0 for none; covers the body
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Ends a transfer that moves under one byte a second, either way, for
  // this long (whole seconds, rounded up); 0 for none. For transfers that
  // have no total limit.
  std::chrono::milliseconds stall_timeout{0};
  std::string user_agent;
  HttpHeaders default_headers;
  // Connect to `pin_address` whenever the host is `pin_host`; the name is
  // still used for the Host header and TLS.
  std::string pin_host;
  std::string pin_address;
  std::size_t max_body = 64 * 1024 * 1024;  // cap of buffered bodies
};

// A client must outlive the requests it runs.
class HttpClient {
 public:
  // The whole body in memory, at most max_body bytes.
  boost::asio::awaitable<Result<HttpResponse, HttpError>> send(HttpRequest request);
  boost::asio::awaitable<Result<HttpResponse, HttpError>> get(std::string url);
  // The head now, the body through the stream.
  boost::asio::awaitable<Result<HttpStream, HttpError>> open(HttpRequest request);

  const ClientOptions& options() const { return options_; }

 private:
  friend class ClientBuilder;
  HttpClient(boost::asio::any_io_executor executor, ClientOptions options);
  boost::asio::any_io_executor executor_;
  ClientOptions options_;
};

// Builds clients; fails when an option cannot be honoured (a pinned address
// that is not an IP address).
class ClientBuilder {
 public:
  ClientBuilder& redirect_rule(RedirectRule rule);
  ClientBuilder& no_redirects();
  ClientBuilder& total_timeout(std::chrono::milliseconds t);
  ClientBuilder& connect_timeout(std::chrono::milliseconds t);
  ClientBuilder& stall_timeout(std::chrono::milliseconds t);
  ClientBuilder& user_agent(std::string ua);
  ClientBuilder& default_header(std::string name, std::string value);
  ClientBuilder& pin(std::string host, std::string address);
  ClientBuilder& max_body(std::size_t bytes);
  Result<HttpClient, HttpError> build(boost::asio::any_io_executor executor) const;

 private:
  ClientOptions options_;
};

// The rule of a client without its own: refuse once the chain holds ten
// addresses.
Status<std::string> default_redirect_rule(const Url& target, const std::vector<std::string>& chain);
inline constexpr std::size_t kMaxRedirectChain = 10;
inline constexpr std::string_view kTooManyRedirects = "Too many redirects.";

}  // namespace tessivar::net
