// The single-instance socket: the lock, the listener and the message of a
// later launch, one compact JSON array of its arguments and a line end,
// answered "ok" and a line end once taken.
#include "main/instance.hpp"

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "main/unix_socket.hpp"
#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace tessivar::main {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A later launch waits this long for a first start that holds the lock but
// does not listen yet (it is still starting).
constexpr auto kConnectLimit = 10s;
// One exchange's limit on either side; a peer that sends nothing is dropped.
constexpr int kExchangeMs = 5000;
// Arguments past this are not a launch.
constexpr std::size_t kMessageLimit = 1 << 20;

std::optional<std::vector<std::string>> read_launch(int fd) {
  auto line = read_line(fd, kExchangeMs, kMessageLimit);
  if (!line) return std::nullopt;
  auto parsed = json::parse(*line);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    args.push_back(item.get<std::string>());
  }
  return args;
}

// One later launch: its user checked first, then its arguments taken.
void take_launch(int fd, const InstanceServer::OnLaunch& on_launch) {
  if (!peer_is_own_user(fd)) return;
  auto args = read_launch(fd);
  if (!args) return;
  (void)write_all(fd, "ok\n");
  on_launch(std::move(*args));
}

Result<Claim, std::string> listen_here(int lock_fd, const fs::path& path) {
  // Whoever held the lock before us is gone: a socket left there is stale,
  // and listen_unix replaces it.
  auto fd = listen_unix(path);
  if (!fd) {
    ::close(lock_fd);
    return Err(std::move(fd.error()));
  }
  return Claim(Primary{std::make_unique<InstanceServer>(lock_fd, *fd)});
}

// Connects to the running hub, within the limit.
int connect_to_running(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  while (true) {
    if (int fd = connect_unix(path); fd >= 0) return fd;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(50ms);
  }
}

Result<Claim, std::string> send_to_running(const fs::path& path, const std::vector<std::string>& args) {
  int fd = connect_to_running(path);
  if (fd < 0) return Claim(Unanswered{"Another Tessivar Hub is starting and does not answer."});
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : args) list.push_back(utf8::make_valid(a));
  std::string message = json::write_compact(list) + "\n";
  bool taken =
      peer_is_own_user(fd) && write_all(fd, message) && read_line(fd, kExchangeMs) == std::optional<std::string>("ok");
  ::close(fd);
  if (!taken) return Claim(Unanswered{"The running Tessivar Hub did not take this launch."});
  return Claim(Forwarded{});
}

}  // namespace

Result<fs::path, std::string> instance_dir() {
  fs::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    dir = runtime;
  } else {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    dir = temp / ("tessivar-hub-" + std::to_string(::getuid()));
  }
  if (auto made = platform::ensure_private_dir(dir); !made)
    return Err("Could not use " + dir.string() + ": " + os_error::text(made.error()));
  return dir;
}

InstanceServer::~InstanceServer() {
  // shutdown wakes the accept; the thread is gone before the descriptor is.
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accepter_.joinable()) accepter_.join();
  ::close(listen_fd_);
  ::close(lock_fd_);
}

void InstanceServer::serve(OnLaunch on_launch) {
  accepter_ = std::thread([fd = listen_fd_, on_launch = std::move(on_launch)] {
    while (true) {
      int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      take_launch(peer, on_launch);
      ::close(peer);
    }
  });
}

Result<Claim, std::string> claim_instance(const fs::path& dir, const std::vector<std::string>& args) {
  fs::path lock_path = dir / kInstanceLock;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Err("Could not open " + lock_path.string() + ": " + os_error::last());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return listen_here(lock_fd, dir / kInstanceSocket);
  int err = errno;
  ::close(lock_fd);
  if (err != EWOULDBLOCK) return Err("Could not lock " + lock_path.string() + ": " + os_error::text(err));
  return send_to_running(dir / kInstanceSocket, args);
}

}  // namespace tessivar::main
