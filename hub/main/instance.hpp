// main/instance: one hub at a time. The first start holds a lock and
// listens on a Unix socket; a later launch sends its arguments there and
// ends. Only the user's own processes are heard, in either direction.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace tessivar::main {

inline constexpr std::string_view kInstanceSocket = "com.tessivar.hub.sock";
inline constexpr std::string_view kInstanceLock = "com.tessivar.hub.lock";

// $XDG_RUNTIME_DIR, else a private 0700 folder under the temp folder,
// checked to be the user's own and not a link.
Result<std::filesystem::path, std::string> instance_dir();

// The first start's socket, listening. Destroying it closes the socket;
// the lock is held for the life of the process.
class InstanceServer {
 public:
  using OnLaunch = std::function<void(std::vector<std::string> args)>;
  InstanceServer(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Accepts later launches on a thread of its own, which hands each one's
  // arguments to `on_launch`; returns at once.
  void serve(OnLaunch on_launch);

 private:
  int lock_fd_;
  int listen_fd_;
  std::thread accepter_;
};

// This start serves; the others send to it.
struct Primary {
  std::unique_ptr<InstanceServer> server;
};
// A running hub took the arguments.
struct Forwarded {};
// A hub holds the lock but did not take them: this launch must not serve.
struct Unanswered {
  std::string why;
};
using Claim = std::variant<Primary, Forwarded, Unanswered>;

// Takes the lock in `dir` and listens (a socket left by a hub that died is
// replaced), or sends `args` to the hub that holds it. The error (the lock
// or the socket could not be made) is a sentence for standard error.
Result<Claim, std::string> claim_instance(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace tessivar::main
