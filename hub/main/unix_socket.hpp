// main/unix_socket: the line exchanges over local sockets that the single
// instance and the test hook share: listening only for the user, one line
// each way, the peer's user checked.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::main {

// A listening socket at `path` (whatever lay there is replaced), 0600. The
// error is a sentence.
Result<int, std::string> listen_unix(const std::filesystem::path& path);

// A connection to the socket at `path`, or -1.
int connect_unix(const std::filesystem::path& path);

// Whether the process at the other end of the connected socket `fd` runs
// as this process's user.
bool peer_is_own_user(int fd);

// One line without its line end: nothing when the peer closes, sends more
// than `limit` bytes or nothing within `wait_ms`.
std::optional<std::string> read_line(int fd, int wait_ms, std::size_t limit = 1 << 20);

// The whole text, or false.
bool write_all(int fd, std::string_view text);

}  // namespace tessivar::main
