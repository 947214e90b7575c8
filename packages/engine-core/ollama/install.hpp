// ollama/install: puts the runtime program into the versioned runtime
// folder. Reuses a legacy copy of the same version (hard links) when its
// program is the trusted build, else downloads the release archive through
// the outbound guard, checks its digest and unpacks it with libarchive's
// secure extraction into a staging folder that is then moved into place.
// Reports each step through a sink; the engine publishes them.
#pragma once

#include "archive/extract.hpp"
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
namespace tessivar::storage {
class MoveState;
}

namespace tessivar::ollama {

// What the build fixes about the download, as one value so tests pass
// their own.
struct InstallSettings {
  std::string url;             // the whole download address
  std::string archive_name;    // the archive's file name in the runtime folder
  std::string archive_sha256;  // hex; empty: no download can be trusted
  std::string program_sha256;  // hex; empty: no legacy copy is reused
  std::uint64_t archive_size = 0;  // bytes; 0: unknown (kMaxDownloadBytes caps the download)
};

// A download may run kDownloadSlack past the archive's size (a wrong file of
// about the right size then gets the digest's sentence); without a size it
// stops at kMaxDownloadBytes.
inline constexpr std::uint64_t kDownloadSlack = 1u << 20;
inline constexpr std::uint64_t kMaxDownloadBytes = 4ull << 30;

// What the runtime's archive may unpack to: it holds about a hundred entries
// and a few GB; these stop an archive that never ends.
inline constexpr archive::Limits kUnpackLimits{10'000, 8ull << 30};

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
inline constexpr std::string_view kDownloadTooLarge = "The runtime download was larger than expected.";

// <home root>/runtime/<version folder>, then <engine dir>/runtime/<version
// folder> unless that is the versioned folder itself.
std::vector<std::filesystem::path> legacy_runtime_dirs();

// Recreates `from` under `to` with hard links (symbolic links are linked as
// themselves), new folders 0700; blocking. The first error ends the walk
// with its OS error text.
Status<std::string> link_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the staging folder into place and looks for the program; blocking.
Status<std::string> finish_install(const std::filesystem::path& staging, const std::filesystem::path& versioned,
                                   const StageSink& publish);

// Lower-case hex SHA-256 of a file, read in pieces; nothing when unreadable.
std::optional<std::string> file_sha256(const std::filesystem::path& file);

// Refused while `moves` is claimed.
boost::asio::awaitable<Status<std::string>> install_runtime(const InstallSettings& settings,
                                                            const storage::MoveState& moves,
                                                            boost::asio::thread_pool& pool, StageSink publish);

}  // namespace tessivar::ollama
