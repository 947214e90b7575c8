#include "support/free_port.hpp"

#include "platform/fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace tessivar::testing {

namespace {

constexpr std::uint32_t kLowestPort = 10000;
constexpr int kClaimAttempts = 500;

struct PortRange {
  std::uint32_t low = 32768;  // Linux's default range for outgoing connections
  std::uint32_t high = 60999;
};

PortRange outgoing_range() {
  PortRange range;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  PortRange read;
  if (in >> read.low >> read.high && read.low <= read.high) range = read;
  return range;
}

// The claim is an abstract Unix socket named after the port: the name is
// machine-wide, and the kernel releases it when the process ends, however
// it ends, so no claim is ever left behind.
platform::Fd claim(std::uint16_t port) {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "tessivar-test-port-" + std::to_string(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return platform::Fd();
  return fd;
}

bool bindable(std::uint16_t port) {
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::uint16_t claim_free_port() {
  const PortRange outgoing = outgoing_range();
  std::minstd_rand pick(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> any(kLowestPort, 65535);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    std::uint32_t port = any(pick);
    if (port >= outgoing.low && port <= outgoing.high) continue;
    // Claimed first, then tried: a port another run tries at this moment is
    // already claimed by it.
    platform::Fd claimed = claim(static_cast<std::uint16_t>(port));
    if (!claimed || !bindable(static_cast<std::uint16_t>(port))) continue;
    claimed.release();  // held until the process ends
    return static_cast<std::uint16_t>(port);
  }
  return 0;
}

}  // namespace tessivar::testing
