// packs/sha256_file: the engine's one file digest, for pack downloads and
// the runtime installer.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::packs {

// 64 lower-case hex digits of the file's SHA-256, read in 8192-byte pieces,
// or the system's error text; blocking.
Result<std::string, std::string> hash_file(const std::filesystem::path& file);

// hash_file on the blocking pool.
boost::asio::awaitable<Result<std::string, std::string>> sha256_file(boost::asio::thread_pool& pool,
                                                                     std::filesystem::path file);

}  // namespace tessivar::packs
