/*
 * Sets SIGPIPE's process-wide action to ignore, with no extra signals in the mask.
 */
#include "platform/broken_pipe.hpp"

#include <csignal>

namespace tessivar::platform {

void ignore_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tessivar::platform
