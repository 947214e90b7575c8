/*
 * Exchanges single lines over Unix stream sockets between processes of one user. One side listens
 * with listen_unix, the other connects with connect_unix, and both can then use read_line and
 * write_all on the connected descriptor. Descriptors are returned as plain ints, so the caller
 * closes them. Checking the peer's user is a separate step that the caller makes before relying on
 * what it reads.
 */
#include "main/unix_socket.hpp"

#include "base/os_error.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tessivar::main {

namespace {

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating zero must fit too: with a sun_path of 108 bytes, the longest accepted path has
  // 107.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

Result<int, std::string> listen_unix(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!socket_address(path, addr)) return Err("The socket path is too long: " + path.string());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("Could not open a socket: " + os_error::last());
  // Bound under a umask that leaves the owner alone, so the socket is
  // never open to others even for a moment.
  mode_t old_mask = ::umask(0177);
  // The mask 0177 leaves at most 0600. It applies to the whole process, so it is restored right
  // after the bind.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 16) != 0) {
    // Taken before close, which could overwrite errno.
    std::string why = os_error::last();
    ::close(fd);
    return Err("Could not listen on " + path.string() + ": " + why);
  }
  return fd;
}

int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!socket_address(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed or short answer counts as a foreign user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::getuid();
}

std::optional<std::string> read_line(int fd, int wait_ms, std::size_t limit) {
  std::string got;
  // The deadline is set once, so a peer sending byte by byte cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0) return std::nullopt;
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The limit covers all bytes received, line end included: with a limit of 10, nine characters
    // and a line end pass.
    if (n <= 0 || got.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes that arrived after the first line end are dropped.
  got.resize(got.find('\n'));
  return got;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. A partial send
    // continues with the rest.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tessivar::main
