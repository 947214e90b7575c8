// release/download: an installer fetched from a release's address into the
// user's private setup folder, held in memory too, and checked against the
// release's minisign signature before its path is given out. The first host
// is not put to the guard, so the signature is the only gate: no path comes
// back for bytes whose check did not pass.
#pragma once

#include "base/result.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace tessivar::release {

// The latest release of an app, as the download service answers it.
struct ReleaseInfo {
  std::string version;  // may be empty
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as given, not parsed
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
  bool operator==(const ReleaseInfo&) const = default;
};

struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // the announced length
  bool operator==(const DownloadProgress&) const = default;
};

// Where the download reports to, and what it runs on.
struct DownloadContext {
  // Folder, file and deletion work goes here.
  boost::asio::thread_pool& pool;
  // When the head has come, at most once per kReportInterval while chunks
  // arrive, and once the whole body is stored.
  std::function<void(const DownloadProgress&)> downloading;
  // Right after the last downloading report.
  std::function<void()> verifying;
  // The clock of the report interval; tests stop or speed it.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

inline constexpr std::chrono::milliseconds kReportInterval{120};
// The memory copy reserves at most this up front, whatever is announced.
inline constexpr std::uint64_t kMaxReserve = 64ull * 1024 * 1024;

// $XDG_RUNTIME_DIR/tessivar-setup when that is an absolute path, else
// <temp folder>/tessivar-setup-<uid>: the system's temporary folder is shared,
// so the folder carries the user's id and is checked at each use.
std::filesystem::path setup_dir();

// "<id>-<version>-setup", with every character a file name must not hold on
// any of our systems (\ / : * ? " < > | and control characters) turned into
// "_", so the file always lies directly in the setup folder.
std::string installer_name(std::string_view id, std::string_view version);

// Downloads `release.url` to setup_dir()/installer_name(id, version) and
// checks it with `public_key`. The path of the checked file, or the failure
// for the user. A mismatch deletes the file; a download that fails after
// the file was made leaves it (the next attempt replaces it).
runtime::Task<Result<std::filesystem::path, std::string>> download(std::string id, ReleaseInfo release,
                                                                   std::string public_key, DownloadContext context);

}  // namespace tessivar::release
