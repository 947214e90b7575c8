// platform/fd: one owned file descriptor, closed when the owner goes away,
// and the process's limit on open descriptors.
#pragma once

#include <utility>

namespace tessivar::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit: the default soft 1,024 runs out with a few hundred MCP servers,
// each holding its pipes and pidfd. Silent when the system refuses.
void raise_descriptor_limit();

}  // namespace tessivar::platform
