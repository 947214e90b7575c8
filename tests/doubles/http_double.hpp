// doubles/http_double: a small HTTP/1.1 server on 127.0.0.1 for tests, with
// optional TLS, and the one request parser of our doubles (the fake runtime
// program serves through it too). A handler answers each request through a Connection (fixed
// replies, chunked or slow bodies, redirects, raw bytes); the double records
// every request it read so tests assert on the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::doubles {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // empty when the double discards bodies
  std::uint64_t body_size = 0;  // bytes of body read, kept or not
  // The first header of that name (without case), empty when missing.
  std::string header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One exchange as the handler sees it. Writes report false once the peer
// has gone or the double is stopping.
class Connection {
 public:
  bool write(std::string_view bytes);
  bool reply(int status, std::string_view body, const Headers& headers = {});
  bool redirect(int status, std::string_view location);
  // The head of a body of `length` bytes, which the handler then writes.
  bool start_sized(int status, std::uint64_t length, const Headers& headers = {});
  bool start_chunked(int status, const Headers& headers = {});
  bool chunk(std::string_view data);
  bool end_chunked();
  // Closes the connection after this exchange.
  void close_after() { close_ = true; }
  bool stopping() const;
  std::uint64_t bytes_written() const { return written_; }

 private:
  friend class HttpDouble;
  struct Io;
  Connection(Io* io, const std::atomic<bool>* stop, std::atomic<std::uint64_t>* total)
      : io_(io), stop_(stop), total_(total) {}
  Io* io_;
  const std::atomic<bool>* stop_;
  std::atomic<std::uint64_t>* total_;
  std::uint64_t written_ = 0;
  bool close_ = false;
};

using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

// A certificate and key in PEM files, made by make_test_ca / make_server_cert.
struct TlsIdentity {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A fresh CA in `dir` (ca.pem, ca.key) through the openssl command line; no
// key is ever committed.
std::optional<TlsIdentity> make_test_ca(const std::filesystem::path& dir);
// A server certificate for `names` (DNS names and IP addresses) signed by `ca`.
std::optional<TlsIdentity> make_server_cert(const std::filesystem::path& dir, const TlsIdentity& ca,
                                            const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ips);

class HttpDouble {
 public:
  explicit HttpDouble(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  // Listens on 127.0.0.1:`port` rather than a free port, for a program that
  // stands in for a service at a fixed address; nullptr with the OS error
  // text in `error` when the port cannot be had.
  static std::unique_ptr<HttpDouble> on_port(std::uint16_t port, Handler handler, std::string& error);
  // The same, serving every connection on one thread, one request at a
  // time: for measuring the caller, where a thread per connection would cost
  // more than the answers. Handlers must not wait (no TLS either).
  static std::unique_ptr<HttpDouble> on_port_one_thread(std::uint16_t port, Handler handler, std::string& error);
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;
  std::vector<ReceivedRequest> received() const;
  // From now on request bodies are read and counted but not kept, so a
  // double can take uploads larger than memory.
  void discard_bodies() { discard_bodies_ = true; }
  int connections() const { return connections_.load(); }
  // Bytes written over all connections so far (heads and bodies).
  std::uint64_t bytes_written() const { return written_.load(); }

 private:
  HttpDouble(Handler handler, std::optional<TlsIdentity> tls, std::uint16_t port, bool one_thread = false);
  void accept_loop();
  void serve_all_loop();
  void serve(int fd);
  // Reads one request from `io` and answers it; false when the connection
  // ends after it (or before it).
  bool serve_one(Connection::Io& io);

  Handler handler_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  int listen_error_ = 0;  // errno of a failed bind or listen
  std::atomic<bool> stop_{false};
  std::atomic<bool> discard_bodies_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> written_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;  // the acceptor's and the destructor's alone
  // Workers whose connection ended, joined at the next accept: a double that
  // takes a connection per request keeps few threads.
  std::vector<std::thread::id> finished_;
  std::thread acceptor_;
};

}  // namespace tessivar::doubles
