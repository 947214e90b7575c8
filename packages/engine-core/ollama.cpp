/*
 * Looks on disk for the program file and on the loopback port for a reply; a file-system error
 * reads as not installed.
 */
#include "ollama.hpp"

#include "net/loopback_get.hpp"
#include "paths.hpp"

#include <filesystem>
#include <system_error>

namespace tessivar::ollama {

bool is_installed() {
  std::error_code ec;
  return std::filesystem::is_regular_file(paths::runtime_dir() / kProgramName, ec);
}

boost::asio::awaitable<bool> ping() {
  auto status = co_await net::loopback_get_status(kPort, "/api/version", kPingLimit);
  co_return status && *status >= 200 && *status < 300;
}

}  // namespace tessivar::ollama
