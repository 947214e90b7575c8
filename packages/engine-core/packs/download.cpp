/*
 * Downloads a list of files one after another, each into a part file that gets the final name once
 * its SHA-256 matched. download_files holds the retry loop; download_file is one attempt, which
 * skips a complete target or runs fetch, verify and finish_verified in that order. What one
 * attempt leaves for the next is the part file on disk: its size is the offset to resume from, so
 * a later run can continue it too. The cancel flag is read between chunks and after a failed
 * attempt, and the counts shared through ProgressContext turn one file's bytes into progress over
 * the whole list.
 */
#include "packs/download.hpp"

#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/saturating.hpp"
#include "files/state_file.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "packs/files.hpp"
#include "packs/manager.hpp"
#include "packs/sha256_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tessivar::packs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The part file open for writing; closed when dropped.
class PartFile {
 public:
  // O_APPEND continues the kept bytes, O_TRUNC throws them away, so the caller must have settled
  // which answer it got before it constructs this. A failed open leaves a negative descriptor for
  // is_open to report.
  PartFile(const fs::path& path, bool append)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), files::kFileMode)) {}
  ~PartFile() { (void)close(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  Status<std::string> write(std::string_view bytes) { return files::write_all(fd_, bytes); }
  // Nothing waits in our own buffers: closing is the flush, and its error
  // the flush's.
  Status<std::string> close() {
    if (fd_ < 0) return Ok{};
    // The descriptor is forgotten before the result is known. A second close, such as the
    // destructor's, then does nothing, even after an error, and cannot hit a number the system has
    // since given to another file.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return Err(os_error::last());
    return Ok{};
  }

 private:
  int fd_;
};

asio::awaitable<void> real_wait(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::steady_clock::time_point clock_now(const DownloadTiming& timing) {
  return timing.now ? timing.now() : std::chrono::steady_clock::now();
}

// Strictly more than the spacing; a clock that went back has not passed it.
bool spacing_passed(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now) {
  return now > last && now - last > kProgressSpacing;
}

void remove_quietly(const fs::path& p) {
  // The error code overload keeps a failed removal from throwing; a file that is already gone is
  // fine as well.
  std::error_code ec;
  fs::remove(p, ec);
}

std::string incomplete(std::uint64_t have, std::uint64_t bytes) {
  return "Download incomplete: " + std::to_string(have) + " of " + std::to_string(bytes) + " bytes.";
}

// Whether a 206's Content-Range ("bytes <first>-<last>/<size>") starts at
// `offset`; a missing or unreadable one does not.
bool range_starts_at(const net::HttpHeaders& headers, std::uint64_t offset) {
  auto range = net::find_header(headers, "Content-Range");
  if (!range) return false;
  std::string_view text = ascii::trim(*range);
  constexpr std::string_view kUnit = "bytes ";
  if (!ascii::starts_with_lower(text, 0, kUnit)) return false;
  text = ascii::trim(text.substr(kUnit.size()));
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  return ascii::parse_u64(text.substr(0, dash)) == offset;
}

// Steps 5 to 10: the request and the body into the part file. The part
// file holds `part` bytes when called.
asio::awaitable<Status<std::string>> fetch(net::HttpClient& client, const ProgressContext& context,
                                           const fs::path& part_file, std::uint64_t part,
                                           const std::atomic<bool>& cancel, const DownloadTiming& timing) {
  const records::PackFile& file = context.file;
  const std::string url = download_url(file);
  // The mirror rule has already been applied to `url`, so the guard judges the address that is
  // really requested.
  if (auto allowed = net_guard::check_url(url, net_guard::kImagePackDownload); !allowed)
    co_return Err(std::move(allowed).error());
  net::HttpRequest request;
  request.url = url;
  // Offsets count from zero: with 500 bytes kept, "bytes=500-" asks for the 501st byte up to the
  // end.
  if (part > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(part) + "-"});
  // The request is not moved here, because the branch below may have to send it again.
  auto stream = co_await client.open(request);
  if (!stream) co_return Err("Download failed: " + stream.error().message);
  // A part from another offset would sit at the wrong place in the file:
  // the kept bytes go, and the file comes again from its start.
  if (part > 0 && stream->status() == 206 && !range_starts_at(stream->headers(), part)) {
    // With `part` at 0 the second answer can never be appended, whatever its status, so the file
    // is truncated further down.
    part = 0;
    { net::HttpStream wrong = std::move(*stream); }  // its transfer ends before the next starts
    std::erase_if(request.headers, [](const net::HttpHeader& h) { return h.name == "Range"; });
    stream = co_await client.open(std::move(request));
    if (!stream) co_return Err("Download failed: " + stream.error().message);
  }
  const int status = stream->status();
  // This comes before the part file is opened, so an error answer leaves the kept bytes untouched
  // for the next attempt.
  if (status < 200 || status > 299) co_return Err("Download failed (" + net::status_text(status) + ").");
  // Only a partial answer continues the part; anything else is the whole
  // file from its start.
  const bool append = part > 0 && status == 206;
  // A host that ignores the Range header answers 200 with the whole body. Counting must then
  // restart at 0 along with the truncated file, or the final size would come out too large.
  if (!append) part = 0;
  PartFile out(part_file, append);
  if (!out.is_open()) co_return Err(os_error::last());
  auto last_progress = clock_now(timing);
  for (;;) {
    auto chunk = co_await stream->read();
    // A broken transfer keeps what was written so far; the next attempt resumes from there.
    if (!chunk) co_return Err("Download failed: " + chunk.error().message);
    if (!*chunk) break;
    // The chunk just read is dropped unwritten. The part file still holds an unbroken beginning of
    // the file, so resuming by its size stays correct.
    if (cancel.load()) {
      (void)out.close();
      co_return Err(std::string(kPausedMessage));
    }
    const std::string& bytes = **chunk;
    // An empty chunk is not the end of the body; the end is the empty optional tested above.
    if (bytes.empty()) continue;
    if (auto written = out.write(bytes); !written) co_return Err("Could not write: " + written.error());
    part = saturating::add(part, bytes.size());
    // Gives the buffer back to the stream. `bytes` refers to that buffer and must not be used
    // after this line.
    stream->recycle(std::move(**chunk));
    // A host that sends more than the file's size would fill the disk
    // before the size check at the end; the next attempt deletes the part.
    if (part > file.bytes) {
      (void)out.close();
      co_return Err(incomplete(part, file.bytes));
    }
    if (auto now = clock_now(timing); spacing_passed(last_progress, now)) {
      // Moves only when an event goes out, so the spacing is measured from event to event, not
      // from chunk to chunk.
      last_progress = now;
      file_progress(context, part);
    }
  }
  // Closing comes before the size check and the hashing, so a write error that shows up only now
  // fails the attempt.
  if (auto closed = out.close(); !closed) co_return closed;
  // Sent without regard to the spacing, so that the last count is reported even when the final
  // chunks came quickly.
  file_progress(context, part);
  // A body that ends early is caught here: 700 of 1000 bytes fails the attempt, and the next one
  // asks for "bytes=700-".
  if (part != file.bytes) co_return Err(incomplete(part, file.bytes));
  co_return Ok{};
}

// Failures other than a wrong checksum share this code, which is how download_files tells what is
// worth another try.
Err<Failure> attempt_failed(std::string message) {
  return Err(Failure{FailureKind::unavailable, "download_failed", std::move(message)});
}

// Steps 11 and 12: the part file's digest against the manifest's.
asio::awaitable<Status<Failure>> verify(const ProgressContext& context, const InstallFile& entry) {
  install_event(context.manager, context.item.id, {{"stage", "verifying"}, {"file", entry.file.name}});
  const fs::path part_file = part_path(entry.target);
  // Hashes the whole part file from disk, so bytes kept from earlier attempts or runs are covered
  // too.
  auto digest = co_await sha256_file(context.manager.blocking(), part_file);
  if (!digest) co_return attempt_failed(std::move(digest).error());
  if (!ascii::iequals(*digest, entry.file.sha256)) {
    // The part has its full size here, and download_file skips the fetch for such a part. Left in
    // place, it would be hashed and refused again on each later install.
    remove_quietly(part_file);
    co_return Err(
        Failure{FailureKind::invalid, std::string(kChecksumMismatch), "checksum mismatch for " + entry.file.name});
  }
  if (auto finished = finish_verified(entry.target, entry.file); !finished) co_return attempt_failed(finished.error());
  co_return Ok{};
}

}  // namespace

Result<net::HttpClient, std::string> download_client(asio::any_io_executor executor) {
  auto client = net_guard::client_builder(net_guard::kImagePackDownload)
                    .connect_timeout(kDownloadConnectTimeout)
                    .build(std::move(executor));
  if (!client) return Err(std::move(client).error().message);
  return std::move(*client);
}

void file_progress(const ProgressContext& context, std::uint64_t part_bytes) {
  const DownloadCounts& counts = context.counts;
  // With 3000 bytes of finished entries and 500 of this one, "received" is 3500. The sum saturates
  // instead of wrapping around.
  install_event(context.manager, context.item.id,
                {{"stage", "downloading"},
                 {"file", context.file.name},
                 {"index", counts.index},
                 {"count", counts.count},
                 {"received", saturating::add(counts.completed, part_bytes)},
                 {"total", counts.total}});
}

// The digest file is written last because file_complete goes by it: it should name a digest only
// after the verified bytes carry the final name. Call this only with a part file whose digest has
// matched.
Status<std::string> finish_verified(const fs::path& target, const records::PackFile& file) {
  remove_quietly(target);
  std::error_code ec;
  fs::rename(part_path(target), target, ec);
  if (ec) return Err("Could not finish " + file.name + ": " + os_error::text(ec.value()));
  return files::write(digest_path(target), file.sha256);
}

asio::awaitable<Status<Failure>> download_file(net::HttpClient& client, const ProgressContext& context,
                                               const InstallFile& entry, const std::atomic<bool>& cancel,
                                               const DownloadTiming& timing) {
  const records::PackFile& file = entry.file;
  if (file_complete(entry.target, file)) {
    // A skipped file still reports its full size, so the progress does not lag behind by files
    // that were already there.
    file_progress(context, file.bytes);
    co_return Ok{};
  }
  if (auto made = files::create_folders(entry.target.parent_path()); !made) co_return attempt_failed(made.error());
  const fs::path part_file = part_path(entry.target);
  std::uint64_t part = part_bytes(entry.target);
  // For a file of 1000 bytes, a part of 1200 cannot belong to it and is deleted, a part of 1000
  // goes straight to verify, and a part of 400 is resumed at offset 400.
  if (part > file.bytes) {
    remove_quietly(part_file);
    part = 0;
  }
  if (part != file.bytes) {
    auto fetched = co_await fetch(client, context, part_file, part, cancel, timing);
    if (!fetched) co_return attempt_failed(std::move(fetched).error());
  }
  co_return co_await verify(context, entry);
}

asio::awaitable<Status<std::string>> download_files(net::HttpClient& client, PackManager& manager,
                                                    const records::PackItem& item, std::span<const InstallFile> files,
                                                    const std::atomic<bool>& cancel, const DownloadTiming& timing) {
  DownloadCounts counts;
  counts.count = files.size();
  // Summed before the first attempt, so "total" is the same in all events of one run.
  for (const InstallFile& entry : files) counts.total = saturating::add(counts.total, entry.file.bytes);
  for (const InstallFile& entry : files) {
    // The context refers to `counts` rather than copying it, so it must not outlive this loop.
    const ProgressContext context{manager, item, entry.file, counts};
    for (unsigned retries = 0;;) {
      auto done = co_await download_file(client, context, entry, cancel, timing);
      if (done) break;
      // The flag decides, not the error: fetch's "paused" arrives here wrapped as an ordinary
      // download_failed and would otherwise be retried.
      if (cancel.load()) co_return Err(std::string(kPausedMessage));
      // A file that arrived whole but wrong would only arrive wrong again.
      if (retries >= kDownloadRetries || done.error().code == kChecksumMismatch) co_return Err(done.error().message);
      ++retries;
      // `retries` was just raised, so the shifts give 2, 4 and 8 s: at most four attempts and 14 s
      // of waiting for one entry. The count starts afresh with the next entry.
      const std::chrono::seconds delay{1u << retries};
      co_await (timing.wait ? timing.wait(delay) : real_wait(delay));
    }
    // Added only once the entry is done; until then file_progress adds its part bytes on top, and
    // counting both would report them twice.
    counts.completed = saturating::add(counts.completed, entry.file.bytes);
    ++counts.index;
  }
  co_return Ok{};
}

}  // namespace tessivar::packs
