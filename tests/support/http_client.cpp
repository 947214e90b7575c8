/*
 * A small HTTP/1.1 client over one loopback TCP connection, with a time limit on its sends and
 * reads. Received bytes gather in buf_, and the readers take from its front just what they
 * consume, so bytes past one reply wait there for the next read. For a single exchange, call
 * renders a request, sends it on a new connection and parses the reply; a test can also drive a
 * Connection step by step.
 */
#include "support/http_client.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessivar::testing {

namespace {}  // namespace

// Compares exactly, and read_reply stores names in lower case, so ask for "content-length", not
// "Content-Length". Of repeated headers the first one wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// A failed connect leaves fd_ at -1, which the other methods treat as a closed connection, so the
// constructor reports nothing itself.
Connection::Connection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Small writes leave at once instead of waiting for earlier ones to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() { close(); }

// The source gives up the descriptor, or its destructor would close the socket now owned here.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) { other.fd_ = -1; }

// Can be called again, as the destructor does; buf_ is kept, so bytes already received can still
// be taken.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::send(std::string_view bytes, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_DONTWAIT keeps a peer that stopped reading from blocking past the limit, and
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return bytes.empty();
}

// Appends the result of one recv to buf_. False covers time up, the peer's close and an error
// alike, so callers cannot tell these apart.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Returns everything up to and including the needle: with "ab\n\ncd" buffered and "\n\n" sought,
// it gives "ab\n\n" and leaves "cd". If the needle never comes, it hands over all that is
// buffered, so the caller has to check for it.
std::string Connection::read_until(std::string_view needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (buf_.find(needle) == std::string::npos) {
    if (!fill(deadline)) break;
  }
  std::size_t at = buf_.find(needle);
  std::size_t end = at == std::string::npos ? buf_.size() : at + needle.size();
  std::string out = buf_.substr(0, end);
  buf_.erase(0, end);
  return out;
}

std::string Connection::take_buffered() { return std::exchange(buf_, {}); }

bool Connection::closed_within(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as closed too, not just an orderly end.
    if (n <= 0) return true;
    // Data ahead of the close is kept for a later read.
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpReply> Connection::read_reply(bool head, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    HttpReply r;
    std::string_view head_text(buf_.data(), end);
    std::size_t line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code sits at offset 9 and ends at 12, the shortest line accepted.
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::string_view rest = line_end == std::string_view::npos ? "" : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(ascii::lower(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    // A 100 goes back to the caller, who calls again for the final reply; other interim heads are
    // dropped and the next head is parsed.
    if (r.status >= 100 && r.status < 200) {
      if (r.status == 100) return r;
      continue;
    }
    // These replies carry no body even when a Content-Length is present, so waiting for one would
    // use up the limit.
    if (head || r.status == 204 || r.status == 304) return r;
    if (auto cl = r.header("content-length")) {
      std::size_t len = std::stoul(*cl);
      while (buf_.size() < len) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
      return r;
    }
    if (auto te = r.header("transfer-encoding"); te && ascii::lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        // For "5\r\nhello\r\n", le is 1 and size is 5, so 10 bytes must be buffered: the size
        // line, the data and its closing line break. The data starts at le + 2, which is 3.
        while (buf_.size() < le + 2 + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body += buf_.substr(le + 2, size);
        buf_.erase(0, le + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    // With neither a length nor chunks, the body runs until the peer closes; if time runs out
    // first, what has arrived is returned.
    while (fill(deadline)) {}
    r.body = std::exchange(buf_, {});
    return r;
  }
}

std::string render(const RequestSpec& spec, std::uint16_t port) {
  std::string out = spec.method + " " + spec.target + " HTTP/1.1\r\n";
  out += "Host: " + spec.host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
  if (!spec.secret.empty()) {
    out += "x-engine-api: 1\r\n";
    out += "Authorization: Bearer " + spec.secret + "\r\n";
  }
  bool has_length = false;
  // A length or transfer encoding given by the spec suppresses the computed one, so a test can
  // send a length that does not match its body.
  for (const auto& [k, v] : spec.headers) {
    out += k + ": " + v + "\r\n";
    if (ascii::lower(k) == "content-length" || ascii::lower(k) == "transfer-encoding") has_length = true;
  }
  // POST and PUT state a length even for an empty body, as "Content-Length: 0".
  if (!has_length && (!spec.body.empty() || spec.method == "POST" || spec.method == "PUT")) {
    out += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += spec.body;
  return out;
}

HttpReply call(std::uint16_t port, const RequestSpec& spec) {
  // A hang guard, not a wait: a sanitizer build on a loaded two-core machine
  // spends tens of seconds parsing and writing a 4 MiB document, and bodies of
  // hundreds of MiB cross it far slower still, so the limit is wide and grows
  // with the body (4 MiB a second). A refused or dropped request still ends
  // the read at once.
  auto limit = 120s + std::chrono::milliseconds(spec.body.size() / 4'194);
  Connection c(port);
  // The result is not checked, since a server may answer and close before taking the whole body,
  // and that reply is still worth reading. Send and read each get the full limit: 121 seconds for
  // a 4 MiB body.
  c.send(render(spec, port), limit);
  return c.read_reply(spec.method == "HEAD", limit).value_or(HttpReply{});
}

}  // namespace tessivar::testing
