/*
 * Computes a file's SHA-256 with plain POSIX reads into one fixed buffer, so memory use does not
 * grow with the file; the coroutine form runs the same loop on a thread pool.
 */
#include "packs/sha256_file.hpp"

#include "base/os_error.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tessivar::packs {

Result<std::string, std::string> hash_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error::last());
  crypto::Sha256 digest;
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal before any byte arrived is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error text is taken before close, which may overwrite errno.
      std::string failed = os_error::last();
      ::close(fd);
      return Err(std::move(failed));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return crypto::hex(digest.finish());
}

boost::asio::awaitable<Result<std::string, std::string>> sha256_file(boost::asio::thread_pool& pool,
                                                                     std::filesystem::path file) {
  co_return co_await runtime::on_pool(pool, [&file] { return hash_file(file); });
}

}  // namespace tessivar::packs
