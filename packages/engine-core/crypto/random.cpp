/*
 * Fills a buffer from the kernel's random source, looping until it is full or the process aborts.
 */
#include "crypto/random.hpp"

#include "base/os_error.hpp"
#include "files/log.hpp"

#include <sys/random.h>
#include <cerrno>
#include <cstdlib>

namespace tessivar::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      main::log("random source failed: " + os_error::last());
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked, so the next call continues after them.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tessivar::crypto
