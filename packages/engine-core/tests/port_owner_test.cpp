// The owner of a listening port: the lines of /proc/net/tcp that count, and
// a listener this test opens.
#include "platform/port_owner.hpp"

#include "ollama/supervisor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace tessivar::platform {
namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line of the table; the port 48500 is BD74.
std::string line(const char* local, const char* remote, const char* state, const char* inode) {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(PortOwnerTest, OnlyIpv4LoopbackOrAnyListenersOnThePortCount) {
  // The kernel prints the network-order address word in host order.
  const std::string loopback = "0100007F:BD74";
  const struct {
    std::string table;
    std::optional<std::uint64_t> inode;
  } cases[] = {
      {line("0100007F:BD74", "00000000:0000", "0A", "4242"), 4242},
      {line("00000000:BD74", "00000000:0000", "0A", "77"), 77},
      // Another port, a connected socket, a time-wait entry, another address.
      {line("0100007F:BD75", "00000000:0000", "0A", "1"), std::nullopt},
      {line("0100007F:BD74", "0100007F:9C40", "01", "2"), std::nullopt},
      {line("0100007F:BD74", "0100007F:9C40", "06", "0"), std::nullopt},
      {line("0101A8C0:BD74", "00000000:0000", "0A", "3"), std::nullopt},
      // The first that matches wins, after lines that do not.
      {line("0100007F:BD74", "0100007F:9C40", "01", "9") + line("00000000:BD74", "00000000:0000", "0A", "10"), 10},
      // An IPv6 line in the IPv4 table's shape never matches.
      {line("00000000000000000000000000000000:BD74", "00000000000000000000000000000000:0000", "0A", "5"), std::nullopt},
      {"garbage\n\n" + line("0100007F:BD74", "00000000:0000", "0A", "x"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listening_inode(kHeader + c.table, 48500), c.inode) << c.table;
}

TEST(PortOwnerTest, FindsThisProcessOnItsOwnListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::uint16_t port = ntohs(addr.sin_port);
  // Bound but not listening: no owner yet.
  EXPECT_EQ(ollama::port_owner(port), std::nullopt);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(ollama::port_owner(port), static_cast<std::uint32_t>(::getpid()));
  ::close(fd);
  EXPECT_EQ(ollama::port_owner(port), std::nullopt);
}

TEST(PortOwnerTest, TheRuntimeIsKnownByItsProgramName) {
  const std::pair<const char*, bool> cases[] = {
      {"/opt/x/ollama", true},
      {"/opt/x/OLLAMA", true},
      {"/opt/x/Ollama.exe", true},
      {"/opt/x/ollama (deleted)", true},
      {"/opt/x/ollama.exe (deleted)", true},
      {"/opt/x/ollama2", false},
      {"/opt/ollama/serve", false},
      {"/opt/x/fake_runtime", false},
  };
  for (const auto& [path, runtime] : cases) EXPECT_EQ(ollama::is_runtime_program(path), runtime) << path;
}

}  // namespace
}  // namespace tessivar::platform
