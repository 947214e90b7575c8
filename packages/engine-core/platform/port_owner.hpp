// platform/port_owner: which process listens on a TCP port of this machine's
// IPv4 loopback or any-address. Read from /proc/net/tcp and each process's
// descriptors; IPv6 listeners are never looked at. Never fails: anything
// unreadable is "no owner".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::platform {

// The socket inode of the first LISTEN line of /proc/net/tcp text whose
// local address is 127.0.0.1:<port> or 0.0.0.0:<port>.
std::optional<std::uint64_t> listening_inode(std::string_view proc_net_tcp, std::uint16_t port);

// The first process holding a descriptor of that socket inode.
std::optional<std::uint32_t> socket_owner(std::uint64_t inode);

// listening_inode of the live /proc/net/tcp, then socket_owner.
std::optional<std::uint32_t> port_owner(std::uint16_t port);

}  // namespace tessivar::platform
