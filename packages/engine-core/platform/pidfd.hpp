// platform/pidfd: process file descriptors through the raw system calls;
// glibc 2.36 ships sys/pidfd.h without C linkage, so its wrappers cannot be
// linked from C++.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <csignal>

namespace tessivar::platform {

// -1 with errno set (ESRCH: no such process; ENOSYS: kernel before 5.3).
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

}  // namespace tessivar::platform
