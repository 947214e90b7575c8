// packs/unpack: turns a downloaded and verified archive into its item's
// extract folder. The archive goes into "<extract>.staging" beside the
// folder, and only a whole extraction takes the folder's place (the old one
// moved aside to "<extract>.old" and removed), so a broken archive never
// damages an installed folder. The archive file itself is never touched.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tessivar::packs {

// The folder renames of the swap; tests replace it to make one fail.
using RenameFolder = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Unpacks `archive` into `destination`/`extract`, dropping `strip` leading
// components of every entry (none when absent or 0). The extraction runs on
// the blocking pool. Failures are the user's sentences.
boost::asio::awaitable<Status<std::string>> unpack_archive(boost::asio::thread_pool& pool,
                                                           std::filesystem::path archive,
                                                           std::filesystem::path destination, std::string extract,
                                                           std::optional<std::uint32_t> strip,
                                                           RenameFolder rename = rename_folder);

}  // namespace tessivar::packs
