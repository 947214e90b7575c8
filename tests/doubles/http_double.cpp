/*
 * Answers HTTP/1.1 requests on a loopback port and records them for the test. The listening thread
 * either gives each accepted socket a worker running serve, or polls all sockets itself in
 * serve_all_loop; both hand the parsing to serve_one. That reads through Io, whose pending buffer
 * carries surplus bytes over to the next request, stores the request under mutex_, then calls the
 * handler with a Connection writing to the same Io. mutex_ also guards open_fds_ and finished_,
 * while stop_ ends the loops and further writes. The certificate helpers run the openssl program
 * and need no server.
 */
#include "doubles/http_double.hpp"

#include "base/ascii.hpp"
#include "net/status_text.hpp"
#include "platform/spawn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace tessivar::doubles {
namespace {

// Leaves the header block open: the caller must add its framing header and the empty line.
std::string head(int status, const Headers& headers) {
  std::string h = "HTTP/1.1 " + net::status_text(status) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  return h;
}

// False both when the program cannot be started and when it exits with a failure.
bool run_openssl(const std::vector<std::string>& args) {
  auto child = process::spawn({.program = "openssl", .args = args});
  return child && child->wait().success();
}

}  // namespace

// ---- transport -----------------------------------------------------------

struct Connection::Io {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read past the current request

  long send(const char* p, std::size_t n) {
    if (ssl) return SSL_write(ssl, p, int(n));
    // MSG_NOSIGNAL makes a vanished peer an error return here; SSL_write takes no such flag and
    // relies on block_sigpipe_here.
    return ::send(fd, p, n, MSG_NOSIGNAL);
  }
  long recv(char* p, std::size_t n) {
    if (ssl) return SSL_read(ssl, p, int(n));
    return ::recv(fd, p, n, 0);
  }
  // Reads until `pending` holds at least `n` bytes; false at end or error.
  bool fill(std::size_t n) {
    char buf[16384];
    while (pending.size() < n) {
      long got = recv(buf, sizeof buf);
      if (got <= 0) return false;
      // One read may bring more than was asked for; the surplus stays in `pending` for the next
      // line, body or request.
      pending.append(buf, std::size_t(got));
    }
    return true;
  }
  // Returns the next line without its CRLF, which is consumed too. An empty string is therefore an
  // empty line, and nullopt means the stream ended first.
  std::optional<std::string> line() {
    for (;;) {
      auto eol = pending.find("\r\n");
      if (eol != std::string::npos) {
        std::string l = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        return l;
      }
      // Asks for just one byte more than is held, since the line's length is unknown: with 8 bytes
      // pending, fill(9) returns after the next successful read.
      if (!fill(pending.size() + 1)) return std::nullopt;
    }
  }
  std::optional<std::string> take(std::size_t n) {
    if (!fill(n)) return std::nullopt;
    std::string out = pending.substr(0, n);
    pending.erase(0, n);
    return out;
  }
  // Reads and drops `n` bytes, never holding more than one buffer of them.
  bool skip(std::uint64_t n) {
    // Buffered bytes go first, as they precede those still in the socket. With n = 100000 and 300
    // held, 99700 are left to read, in pieces of at most 65536.
    std::uint64_t held = std::min<std::uint64_t>(n, pending.size());
    pending.erase(0, std::size_t(held));
    n -= held;
    char buf[65536];
    while (n > 0) {
      // Capped at what remains of `n`, so the start of a following request is not dropped with
      // this body.
      long got = recv(buf, std::size_t(std::min<std::uint64_t>(n, sizeof buf)));
      if (got <= 0) return false;
      n -= std::uint64_t(got);
    }
    return true;
  }
};

// Defined here to keep the OpenSSL types out of the header. The context is freed with the members,
// after ~HttpDouble has joined the threads using it.
struct HttpDouble::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return "";
}

bool Connection::stopping() const { return stop_->load(); }

// Loops because one send may take only part of the bytes. The counters grow by what was accepted,
// so they stay right when a later piece fails; `total_` is shared by all connections, hence
// atomic.
bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping()) return false;
    long n = io_->send(bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
    written_ += std::uint64_t(n);
    total_->fetch_add(std::uint64_t(n));
  }
  return true;
}

bool Connection::reply(int status, std::string_view body, const Headers& headers) {
  return start_sized(status, body.size(), headers) && write(body);
}

// The length is announced, not enforced. A handler that writes less should call close_after, or
// the client takes the next reply's bytes for the rest of this body.
bool Connection::start_sized(int status, std::uint64_t length, const Headers& headers) {
  return write(head(status, headers) + "Content-Length: " + std::to_string(length) + "\r\n\r\n");
}

// The empty body still yields "Content-Length: 0", so the client knows the reply is complete and
// can reuse the connection.
bool Connection::redirect(int status, std::string_view location) {
  return reply(status, "", {{"Location", std::string(location)}});
}

bool Connection::start_chunked(int status, const Headers& headers) {
  return write(head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

bool Connection::chunk(std::string_view data) {
  // A chunk of size zero would end the body, so empty data sends nothing.
  if (data.empty()) return true;
  char size[32];
  // The size line is hexadecimal: 26 bytes of data go out as "1a", CRLF, the data, CRLF.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write(size) && write(data) && write("\r\n");
}

bool Connection::end_chunked() { return write("0\r\n\r\n"); }

// ---- server --------------------------------------------------------------

HttpDouble::HttpDouble(Handler handler, std::optional<TlsIdentity> tls)
    : HttpDouble(std::move(handler), std::move(tls), 0) {}

// The socket is listening and port_ is set before the thread starts, so clients may connect as
// soon as the constructor returns. After a failed bind or listen no thread runs and listen_error_
// tells the factories why.
HttpDouble::HttpDouble(Handler handler, std::optional<TlsIdentity> tls, std::uint16_t port, bool one_thread)
    : handler_(std::move(handler)) {
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->cert.c_str());
    SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->key.c_str(), SSL_FILETYPE_PEM);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);  // 0: a free port
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    listen_error_ = errno;
    return;
  }
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose when `port` was 0.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (one_thread) {
    acceptor_ = std::thread([this] { serve_all_loop(); });
    return;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

std::unique_ptr<HttpDouble> HttpDouble::on_port(std::uint16_t port, Handler handler, std::string& error) {
  // Plain `new`, as make_unique cannot reach the private constructor. On failure `d` is destroyed
  // on return, which closes the socket.
  std::unique_ptr<HttpDouble> d(new HttpDouble(std::move(handler), std::nullopt, port));
  if (d->listen_error_ == 0) return d;
  error = std::strerror(d->listen_error_);
  return nullptr;
}

std::unique_ptr<HttpDouble> HttpDouble::on_port_one_thread(std::uint16_t port, Handler handler, std::string& error) {
  std::unique_ptr<HttpDouble> d(new HttpDouble(std::move(handler), std::nullopt, port, true));
  if (d->listen_error_ == 0) return d;
  error = std::strerror(d->listen_error_);
  return nullptr;
}

HttpDouble::~HttpDouble() {
  stop_ = true;
  // The acceptor goes first: once it has ended, no new worker or descriptor can appear behind the
  // steps below. It was never started if listening failed.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Unblocks workers stuck in a read or a write to a peer that stopped
    // reading.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined with the lock released, because a worker takes mutex_ at the end of serve and would
  // deadlock otherwise.
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string HttpDouble::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> HttpDouble::received() const {
  // The copy is taken under the lock, so the caller can walk it while workers go on recording.
  std::lock_guard lock(mutex_);
  return received_;
}

void HttpDouble::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::vector<std::thread::id> finished;
    {
      std::lock_guard lock(mutex_);
      // Listed before its worker exists, so the worker finds the entry to erase and the destructor
      // can always shut the socket down.
      open_fds_.push_back(fd);
      finished.swap(finished_);
    }
    for (std::thread::id id : finished) {
      auto it = std::find_if(workers_.begin(), workers_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      it->join();
      workers_.erase(it);
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// SSL_write uses write(2): a client that went away must give EPIPE, not end
// the test binary.
void block_sigpipe_here() {
  // Changes the calling thread's mask only, which is why both serve and serve_all_loop begin with
  // it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// A reply goes out in several writes (head, body, chunks): without this,
// each one after the first waits for the peer's delayed ACK.
void send_at_once(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

bool HttpDouble::serve_one(Connection::Io& io) {
  // A chunked body, trailers read up to the empty line.
  auto read_chunked = [&io](std::string& body) {
    for (;;) {
      auto size_line = io.line();
      if (!size_line) return false;
      // strtoull stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x=1" gives 26.
      std::size_t n = std::strtoull(size_line->c_str(), nullptr, 16);
      if (n == 0) break;
      // The two extra bytes are the CRLF after the chunk's data, consumed here and left out of the
      // body.
      auto part = io.take(n + 2);
      if (!part) return false;
      body += part->substr(0, n);
    }
    for (;;) {
      auto trailer = io.line();
      if (!trailer) return false;
      if (trailer->empty()) return true;
    }
  };
  auto start = io.line();
  // The usual end of a kept connection: the client closed it instead of sending another request.
  if (!start || start->empty()) return false;
  ReceivedRequest req;
  // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters from position
  // 4.
  auto sp1 = start->find(' ');
  auto sp2 = start->find(' ', sp1 + 1);
  req.method = start->substr(0, sp1);
  req.target = start->substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    auto l = io.line();
    if (!l) return false;
    if (l->empty()) break;
    auto colon = l->find(':');
    std::string v = l->substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    req.headers.emplace_back(l->substr(0, colon), v);
  }
  // Must go out before the body is read, since such a client may hold the body back until it
  // arrives. It bypasses Connection::write, so bytes_written does not count these 25 bytes.
  if (ascii::iequals(req.header("expect"), "100-continue") && io.send("HTTP/1.1 100 Continue\r\n\r\n", 25) <= 0)
    return false;
  // Checked before Content-Length, as chunked framing wins when both are present. The search also
  // accepts a list such as "gzip, chunked".
  if (ascii::lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
    if (!read_chunked(req.body)) return false;
  } else if (auto cl = req.header("content-length"); !cl.empty()) {
    req.body_size = std::stoull(cl);
    if (discard_bodies_) {
      if (!io.skip(req.body_size)) return false;
    } else {
      auto body = io.take(std::size_t(req.body_size));
      if (!body) return false;
      req.body = std::move(*body);
    }
  }
  // Fills in the count for a chunked body, which has no announced length; without a body it stays
  // 0.
  if (req.body_size == 0) req.body_size = req.body.size();
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a test that has seen the reply finds its request in
    // received().
    received_.push_back(req);
  }
  // A new Connection for each request, so its bytes_written and close_after concern this exchange
  // alone. The handler runs without mutex_, and with a thread per connection it may run on several
  // at once: state it shares needs its own lock.
  Connection c(&io, &stop_, &written_);
  handler_(req, c);
  return !c.close_ && !stop_;
}

void HttpDouble::serve(int fd) {
  block_sigpipe_here();
  send_at_once(fd);
  Connection::Io io;
  io.fd = fd;
  if (tls_) {
    io.ssl = SSL_new(tls_->ctx);
    SSL_set_fd(io.ssl, fd);
    if (SSL_accept(io.ssl) != 1) {
      SSL_free(io.ssl);
      io.ssl = nullptr;
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  while (serve_one(io)) {}
  if (io.ssl) {
    // Done while the socket is still open, so the client can see an orderly TLS end. SSL_free does
    // not close the descriptor; that is left to the code below.
    SSL_shutdown(io.ssl);
    SSL_free(io.ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is closed here and dropped from the list under the lock,
  // so the destructor never shuts down a number reused by someone else.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
  // A thread cannot join itself, so it leaves its id for accept_loop to join and remove.
  finished_.push_back(std::this_thread::get_id());
}

void HttpDouble::serve_all_loop() {
  block_sigpipe_here();
  // These sockets are not in open_fds_: this thread alone owns and closes them.
  std::vector<std::unique_ptr<Connection::Io>> open;
  auto drop = [&](std::size_t i) {
    ::close(open[i]->fd);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop_) {
    // Slot 0 is the listener and slot i belongs to open[i - 1]. A connection accepted in this
    // round has no slot yet and is first polled in the next.
    std::vector<pollfd> polled{{listen_fd_, POLLIN, 0}};
    for (const auto& io : open) polled.push_back({io->fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    if (polled[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
        send_at_once(fd);
        open.push_back(std::make_unique<Connection::Io>());
        open.back()->fd = fd;
      }
    }
    // From the back, so a dropped connection moves none still to visit.
    for (std::size_t i = polled.size() - 1; i >= 1; --i) {
      // Hangups and errors count too: serve_one then fails to read and the connection is dropped.
      if (polled[i].revents == 0) continue;
      Connection::Io& io = *open[i - 1];
      // Waits for a whole request, holding up the other connections meanwhile. poll cannot see
      // bytes already moved into io.pending, so they must be used up before polling again.
      bool keep = serve_one(io);
      // Requests sent back to back arrive in one read: answer them all.
      while (keep && !io.pending.empty()) keep = serve_one(io);
      if (!keep) drop(i - 1);
    }
  }
  for (std::size_t i = open.size(); i-- > 0;) drop(i);
}

// ---- certificates --------------------------------------------------------

std::optional<TlsIdentity> make_test_ca(const std::filesystem::path& dir) {
  TlsIdentity ca{dir / "ca.pem", dir / "ca.key"};
  // The CA extensions let verifiers accept this certificate as an issuer. The key is left
  // unencrypted (-nodes), so signing later asks for no passphrase.
  bool ok =
      run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   ca.key.string(), "-out", ca.cert.string(), "-days", "2", "-subj", "/CN=Tessivar Test CA", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (!ok) return std::nullopt;
  return ca;
}

std::optional<TlsIdentity> make_server_cert(const std::filesystem::path& dir, const TlsIdentity& ca,
                                            const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ips) {
  TlsIdentity id{dir / "server.pem", dir / "server.key"};
  auto csr = (dir / "server.csr").string();
  auto ext = dir / "server.ext";
  std::string san = "subjectAltName=";
  bool first = true;
  for (const auto& n : dns_names) san += (first ? "" : ",") + std::string("DNS:") + n, first = false;
  for (const auto& n : ips) san += (first ? "" : ",") + std::string("IP:") + n, first = false;
  {
    std::FILE* f = std::fopen(ext.c_str(), "w");
    if (!f) return std::nullopt;
    std::fprintf(f, "%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", san.c_str());
    std::fclose(f);
  }
  // First a key and a signing request, then the CA's signature, which adds the extensions from the
  // file written above. Clients match the host against those subjectAltName entries.
  bool ok = run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         id.key.string(), "-out", csr, "-subj", "/CN=test server"}) &&
            run_openssl({"x509", "-req", "-in", csr, "-CA", ca.cert.string(), "-CAkey", ca.key.string(),
                         "-CAcreateserial", "-out", id.cert.string(), "-days", "2", "-extfile", ext.string()});
  if (!ok) return std::nullopt;
  return id;
}

}  // namespace tessivar::doubles
