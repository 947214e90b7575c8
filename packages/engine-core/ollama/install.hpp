// ollama/install: puts the runtime program into the versioned runtime
// folder. Reuses a legacy copy of the same version (hard links) when its
// program is the trusted build, else downloads the release archive through
// the outbound guard, checks its digest and unpacks it with libarchive's
// secure extraction into a staging folder that is then moved into place.
// Reports each step through a sink; the engine publishes them.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::ollama {

// What the build fixes about the download, as one value so tests pass
// their own.
struct InstallSettings {
  std::string url;             // the whole download address
  std::string archive_name;    // the archive's file name in the runtime folder
  std::string archive_sha256;  // hex; empty: no download can be trusted
  std::string program_sha256;  // hex; empty: no legacy copy is reused
};

// From the build; TESSIVAR_TEST_URL_RUNTIME_DOWNLOAD replaces the address in
// test builds.
InstallSettings build_install_settings();

struct InstallLinking {};
struct InstallDownloading {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
struct InstallExtracting {};
struct InstallDone {};
using RuntimeInstallStage = std::variant<InstallLinking, InstallDownloading, InstallExtracting, InstallDone>;
using StageSink = std::function<void(const RuntimeInstallStage&)>;

inline constexpr std::string_view kNoArchiveDigest =
    "This Engine build has no checksum for the runtime download, so it cannot install the runtime.";
inline constexpr std::string_view kDigestMismatch =
    "The downloaded runtime was not the expected file. Try again later.";
inline constexpr std::string_view kNoProgram = "The runtime did not contain the server binary.";

// <home root>/runtime/<version folder>, then <engine dir>/runtime/<version
// folder> unless that is the versioned folder itself.
std::vector<std::filesystem::path> legacy_runtime_dirs();

// Recreates `from` under `to` with hard links (symbolic links are linked as
// themselves); blocking. The first error ends the walk.
std::error_code link_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the staging folder into place and looks for the program; blocking.
Status<std::string> finish_install(const std::filesystem::path& staging, const std::filesystem::path& versioned,
                                   const StageSink& publish);

// Unpacks `archive` into `dest` refusing "..", absolute paths and writes
// through symbolic links; blocking. Errors are libarchive's texts.
Status<std::string> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Lower-case hex SHA-256 of a file, read in pieces; nothing when unreadable.
std::optional<std::string> file_sha256(const std::filesystem::path& file);

boost::asio::awaitable<Status<std::string>> install_runtime(const InstallSettings& settings,
                                                            boost::asio::thread_pool& pool, StageSink publish);

}  // namespace tessivar::ollama
