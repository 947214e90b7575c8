// A small blocking HTTP/1.1 client over a raw loopback socket, for tests that
// talk to the engine: exact bytes out (odd Host values, Expect, pipelining),
// parsed replies back (content-length, chunked or until close), and an event
// stream reader. Every read is bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::testing {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first header of that (lower-case) name, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // For a caller that waits on many connections at once.
  int fd() const { return fd_; }
  // Sends all of `bytes` within `limit`; false when the connection failed
  // (reset by the server, say) or the limit passed first.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = 10s);
  // Reads one reply; `head` when it answers a HEAD request (no body).
  std::optional<HttpReply> read_reply(bool head = false, std::chrono::milliseconds limit = 10s);
  // Reads until `needle` has arrived (or the limit passes); returns all read
  // so far, the needle included.
  std::string read_until(std::string_view needle, std::chrono::milliseconds limit = 10s);
  // Bytes already received but not yet returned.
  std::string take_buffered();
  // Waits up to `limit` for the server to close the connection; true when
  // it did. Bytes that arrive meanwhile are kept for take_buffered().
  bool closed_within(std::chrono::milliseconds limit);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// A request in the engine's usual form: Host, and the version and secret
// headers when a secret is given.
struct RequestSpec {
  std::string method = "GET";
  std::string target;
  std::string secret;  // empty: no Authorization and no x-engine-api
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> host;  // default 127.0.0.1:<port>
};

std::string render(const RequestSpec& spec, std::uint16_t port);
// One request on a fresh connection.
HttpReply call(std::uint16_t port, const RequestSpec& spec);

}  // namespace tessivar::testing
