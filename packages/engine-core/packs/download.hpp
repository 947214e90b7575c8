// packs/download: fetches an install's files and proves each against the
// manifest's SHA-256. Resumes a part file with a Range request, tries a
// failed file again after 2, 4 and 8 s, stops at the cancel flag, and
// reports pack.install progress. Only a file whose digest matched gets its
// final name; the body goes to the part file chunk by chunk.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "packs/status.hpp"
#include "records/packs.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::net {
class HttpClient;
}

namespace tessivar::packs {

class PackManager;

inline constexpr std::chrono::seconds kDownloadConnectTimeout{15};
// A file gets this many attempts after its first, 2^n seconds apart.
inline constexpr unsigned kDownloadRetries = 3;
inline constexpr std::chrono::milliseconds kProgressSpacing{250};
inline constexpr std::string_view kPausedMessage = "paused";

// The waits between attempts and the clock of the progress spacing; tests
// pass their own so they never sleep. Empty members are the real ones.
struct DownloadTiming {
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> wait;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The list's totals as the download walks it.
struct DownloadCounts {
  std::size_t index = 0;  // the current entry
  std::size_t count = 0;
  std::uint64_t completed = 0;  // bytes of the entries finished so far
  std::uint64_t total = 0;      // bytes of the whole list
};

// What one file's progress events name.
struct ProgressContext {
  PackManager& manager;
  const records::PackItem& item;
  const records::PackFile& file;
  const DownloadCounts& counts;
};

// The client of pack downloads: the guard's redirect rule, a 15 s connect
// limit, and no total or read limit, so a download of many GB is never cut
// off by a clock. The builder's error text when it cannot be built.
Result<net::HttpClient, std::string> download_client(boost::asio::any_io_executor executor);

// Publishes "downloading" with "received" = completed + part_bytes.
void file_progress(const ProgressContext& context, std::uint64_t part_bytes);

// The code of an attempt whose file arrived whole but wrong, which would
// only arrive wrong again.
inline constexpr std::string_view kChecksumMismatch = "checksum_mismatch";

// One attempt at one entry; why it failed.
boost::asio::awaitable<Status<Failure>> download_file(net::HttpClient& client, const ProgressContext& context,
                                                      const InstallFile& entry, const std::atomic<bool>& cancel,
                                                      const DownloadTiming& timing = {});

// Every entry in order, each tried again by the retry rule; the first
// failure that stays ends the list. "paused" once the cancel flag is set.
boost::asio::awaitable<Status<std::string>> download_files(net::HttpClient& client, PackManager& manager,
                                                           const records::PackItem& item,
                                                           std::span<const InstallFile> files,
                                                           const std::atomic<bool>& cancel,
                                                           const DownloadTiming& timing = {});

// Gives a verified part file its final name and writes its digest file
// beside it: "Could not finish <name>: <error>" when the rename fails, the
// system's error text alone when the digest file cannot be written.
Status<std::string> finish_verified(const std::filesystem::path& target, const records::PackFile& file);

}  // namespace tessivar::packs
