/*
 * Finds a port's listener in two steps joined by the socket inode. The text of /proc/net/tcp is
 * searched for a listening IPv4 socket on that port, which yields its inode; then the descriptor
 * links of the running processes are searched for that inode. The two steps look at /proc at
 * different moments, so a socket closed in between simply yields no owner.
 */
#include "platform/port_owner.hpp"

#include "platform/files.hpp"
#include "platform/proc_fs.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

namespace tessivar::platform {
namespace {

// The kernel's state number of a listening socket, as the file shows it.
constexpr std::string_view kListen = "0A";
// About 150 bytes a socket: room for some hundred thousand.
constexpr std::size_t kTcpTableCap = 16 * 1024 * 1024;

// Splits on runs of spaces and tabs, because the table pads its columns; the views point into
// `line` and live no longer than its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t");
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return out;
}

// Accepts the text only if the number uses up all of it: "12x", an empty string and a value too
// large for T all fail.
template <class T>
bool parse_whole(std::string_view s, T& out, int base) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// "0100007F:BD74": the address as the kernel prints its network-order word
// in host order, then the port in hex.
bool local_address_matches(std::string_view text, std::uint16_t port) {
  // Eight hex digits stand before the colon for an IPv4 address, so any other length is refused.
  auto colon = text.find(':');
  if (colon != 8) return false;
  std::uint32_t address = 0;
  std::uint32_t port_read = 0;
  if (!parse_whole(text.substr(0, colon), address, 16) || !parse_whole(text.substr(colon + 1), port_read, 16))
    return false;
  // For port 8080 the file shows 1F90, which is 8080 in base 16.
  if (port_read != port) return false;
  return address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY);
}

}  // namespace

std::optional<std::uint64_t> listening_inode(std::string_view proc_net_tcp, std::uint16_t port) {
  while (!proc_net_tcp.empty()) {
    auto end = proc_net_tcp.find('\n');
    std::string_view line = proc_net_tcp.substr(0, end);
    proc_net_tcp = end == std::string_view::npos ? std::string_view() : proc_net_tcp.substr(end + 1);
    // sl, local, remote, state, tx:rx, tr:when, retrnsmt, uid, timeout, inode
    auto w = words(line);
    // The heading line drops out here as well, since its fourth word is not a state number.
    if (w.size() < 10 || w[3] != kListen || !local_address_matches(w[1], port)) continue;
    std::uint64_t inode = 0;
    // An inode of 0 names no socket, so the search goes on to later lines.
    if (parse_whole(w[9], inode, 10) && inode != 0) return inode;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> socket_owner(std::uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (pid_t pid : list_pids()) {
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    // Gone already, or a process whose descriptors we may not list: skipped, so its sockets go
    // unseen.
    if (!dir) continue;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      // The longest wanted text is 29 bytes (a 20-digit inode), so a link cut off at 64 cannot
      // match by mistake. readlink adds no terminating null, hence the explicit length.
      char target[64];
      ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    // Several processes can share one socket after a fork; the first in listing order is returned.
    if (found) return static_cast<std::uint32_t>(pid);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> port_owner(std::uint16_t port) {
  auto text = read_small_file("/proc/net/tcp", kTcpTableCap);
  if (!text) return std::nullopt;
  auto inode = listening_inode(*text, port);
  if (!inode) return std::nullopt;
  return socket_owner(*inode);
}

}  // namespace tessivar::platform
