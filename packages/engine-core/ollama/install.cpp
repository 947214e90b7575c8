/*
 * Installs the runtime by filling a staging folder and then moving it to the versioned one.
 * Staging is filled either with hard links to a legacy copy whose program has the expected digest,
 * or from a downloaded archive that is written to a part file, renamed, hashed and then extracted.
 * Both routes end in finish_install, which replaces the versioned folder and checks for the
 * program. Hashing, linking, extracting and the final move block, so they go to the thread pool
 * and are awaited one after another. Failures come back as text, and stages go out through the
 * publish sink.
 */
#include "ollama/install.hpp"

#include "archive/extract.hpp"
#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "files/state_file.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "ollama/ollama.hpp"
#include "packs/sha256_file.hpp"
#include "paths/compare.hpp"
#include "paths/paths.hpp"
#include "runtime/runtime.hpp"
#include "storage/moving.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

namespace tessivar::ollama {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProgressSpacing{250};

std::string folder_name() { return "ollama-" + std::string(kVersion); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The partial download, written chunk by chunk. A left-over file, or a link
// planted in its place, is removed first: the new one is ours, created 0600,
// and never a file elsewhere.
class PartFile {
 public:
  explicit PartFile(const fs::path& path) {
    ::unlink(path.c_str());
    // The result of the unlink is ignored because O_EXCL makes this open fail if something is
    // still, or again, at the path; the caller learns of it from is_open.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, files::kFileMode);
  }
  ~PartFile() { close(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  // Empty on success, else the OS error text.
  std::string write(std::string_view data) {
    // One write may take fewer bytes than it was given: if 6 of 10 are taken, the prefix is
    // dropped and the loop goes on with the other 4.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error::last();
      // A write that takes nothing would keep this loop turning forever, so it is reported as an
      // I/O error.
      if (n == 0) return os_error::text(EIO);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::string close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared even when the close failed, so the destructor's later call returns early and cannot
    // close a descriptor number that has since been reused.
    fd_ = -1;
    return rc == 0 ? std::string() : os_error::last();
  }

 private:
  int fd_ = -1;
};

// A size of 1,000,000 gives a cap of 2,048,576 bytes; a size of 0 means unknown and gives the
// fixed 4 GiB.
std::uint64_t download_cap(const InstallSettings& settings) {
  if (settings.archive_size == 0) return kMaxDownloadBytes;
  return saturating::add(settings.archive_size, kDownloadSlack);
}

// The whole body into `part`, with a "downloading" step at most every 250 ms.
asio::awaitable<Status<std::string>> download(const InstallSettings& settings, const fs::path& part,
                                              const StageSink& publish) {
  if (auto allowed = net_guard::check_url(settings.url, net_guard::kModelRuntimeDownload); !allowed)
    co_return Err(std::move(allowed).error());
  auto client = net_guard::client_builder(net_guard::kModelRuntimeDownload).build(co_await asio::this_coro::executor);
  if (!client) co_return Err(std::move(client).error().message);
  net::HttpRequest request;
  request.url = settings.url;
  auto stream = co_await client->open(std::move(request));
  if (!stream) co_return Err("The download failed: " + stream.error().message);
  if (stream->status() < 200 || stream->status() > 299)
    co_return Err("The download failed (HTTP " + std::to_string(stream->status()) + ").");
  std::optional<std::uint64_t> total;
  if (auto length = net::find_header(stream->headers(), "content-length")) total = ascii::parse_u64(*length);
  const std::uint64_t cap = download_cap(settings);
  // A declared length over the cap fails before the part file is touched. The running count in the
  // loop covers a length that is missing or too small.
  if (total && *total > cap) co_return Err(std::string(kDownloadTooLarge));

  PartFile file(part);
  if (!file.is_open()) co_return Err("Could not write the file: " + os_error::last());
  std::uint64_t received = 0;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    auto chunk = co_await stream->read();
    if (!chunk) co_return Err("The download was interrupted: " + chunk.error().message);
    if (!*chunk) break;
    // Counted before the write, so the chunk that crosses the cap does not reach the disk.
    received = saturating::add(received, (*chunk)->size());
    if (received > cap) co_return Err(std::string(kDownloadTooLarge));
    if (auto failed = file.write(**chunk); !failed.empty()) co_return Err("Could not write the file: " + failed);
    // The buffer is handed back for reuse after its bytes are written, because the move gives them
    // up.
    stream->recycle(std::move(**chunk));
    auto now = std::chrono::steady_clock::now();
    // With chunks at 100, 200 and 260 ms, the first step goes out at 260 and the next no sooner
    // than 510. A download done within 250 ms publishes none, so a listener cannot count on seeing
    // the final size.
    if (now - last >= kProgressSpacing) {
      last = now;
      publish(InstallDownloading{received, total});
    }
  }
  // Closed by hand because a close can still report a failed write, and the destructor would drop
  // that error.
  if (auto failed = file.close(); !failed.empty()) co_return Err("Could not write the file: " + failed);
  co_return Ok{};
}

// A blocking step with a failure sentence, run on the pool.
template <class F>
asio::awaitable<Status<std::string>> step_on_pool(asio::thread_pool& pool, F work) {
  auto done = co_await runtime::on_pool(pool, [&] { return std::optional<Status<std::string>>(work()); });
  co_return std::move(*done);
}

// An unreadable file and an empty expected digest both count as a mismatch, so a missing build
// setting cannot match by accident. Hex case is ignored.
bool same_digest(const std::optional<std::string>& actual, std::string_view expected) {
  return actual && !expected.empty() && ascii::iequals(*actual, expected);
}

// The first legacy copy whose program is the trusted build, linked into the
// staging folder and moved into place; nothing when none could be.
asio::awaitable<std::optional<Status<std::string>>> reuse_legacy(const InstallSettings& settings,
                                                                 asio::thread_pool& pool, const fs::path& staging,
                                                                 const fs::path& versioned, const StageSink& publish) {
  // An empty result tells install_runtime to go on to the download; a filled one is the final
  // outcome, good or bad. A failed link_tree moves on to the next copy, while a failed
  // finish_install ends the whole install.
  for (const fs::path& legacy : legacy_runtime_dirs()) {
    auto program = exe_path(legacy);
    if (!program) continue;
    // A copy of another build is skipped like one without the program.
    auto digest = co_await runtime::on_pool(pool, [p = *program] { return file_sha256(p); });
    if (!same_digest(digest, settings.program_sha256)) continue;
    publish(InstallLinking{});
    auto linked = co_await runtime::on_pool(pool, [&] { return link_tree(legacy, staging); });
    if (linked) co_return co_await step_on_pool(pool, [&] { return finish_install(staging, versioned, publish); });
    // A half-linked tree has to go before the next copy is tried, since link() fails on a name
    // that already exists.
    remove_quietly(staging);
  }
  co_return std::nullopt;
}

}  // namespace

std::vector<fs::path> legacy_runtime_dirs() {
  std::vector<fs::path> dirs = {paths::home_root() / "runtime" / folder_name()};
  fs::path second = paths::engine_dir() / "runtime" / folder_name();
  // The install target is no source for itself: finish_install removes that folder before the
  // move.
  if (!paths::same_path(second, runtime_folder())) dirs.push_back(std::move(second));
  return dirs;
}

Status<std::string> link_tree(const fs::path& from, const fs::path& to) {
  if (auto made = files::create_folders(to); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return Err(os_error::text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(os_error::text(ec.value()));
    const fs::directory_entry& entry = *it;
    fs::path target = to / entry.path().filename();
    // A link to a folder is not walked into; it goes to link() like a file, which keeps the
    // recursion inside the tree.
    bool folder = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (ec) return Err(os_error::text(ec.value()));
    if (folder) {
      if (auto linked = link_tree(entry.path(), target); !linked) return linked;
    } else if (::link(entry.path().c_str(), target.c_str()) != 0) {
      // Hard links cannot cross file systems, so a legacy copy on another volume fails here, and
      // reuse_legacy treats that as a copy it cannot use. What was linked so far stays for the
      // caller to remove.
      return Err(os_error::last());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and this check
  // is where the error shows. Without it a partly read folder would pass as complete.
  if (ec) return Err(os_error::text(ec.value()));
  return Ok{};
}

Status<std::string> finish_install(const fs::path& staging, const fs::path& versioned, const StageSink& publish) {
  // The old folder goes first because a rename cannot replace a folder that still has entries.
  remove_quietly(versioned);
  std::error_code ec;
  fs::rename(staging, versioned, ec);
  if (ec) return Err("Could not install the runtime: " + os_error::text(ec.value()));
  // Checked after the move, so a folder without the program stays in place; install_runtime does
  // not take it for an install, as it looks for the program too.
  if (!exe_path(versioned)) return Err(std::string(kNoProgram));
  // This function is run through step_on_pool, so the sink must accept being called from a pool
  // thread here.
  publish(InstallDone{});
  return Ok{};
}

std::optional<std::string> file_sha256(const fs::path& file) {
  auto digest = packs::hash_file(file);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

// The settings, the move state and the pool are held by reference across suspensions, so the
// caller keeps them alive until the coroutine ends.
asio::awaitable<Status<std::string>> install_runtime(const InstallSettings& settings, const storage::MoveState& moves,
                                                     asio::thread_pool& pool, StageSink publish) {
  if (moves.moving()) co_return Err(std::string(storage::kMovingMessage));
  const fs::path versioned = runtime_folder();
  // A repeated call ends here, with InstallDone as its one stage.
  if (exe_path(versioned)) {
    publish(InstallDone{});
    co_return Ok{};
  }
  if (!versioned.has_parent_path()) co_return Err(std::string("Invalid runtime folder."));
  const fs::path dir = versioned.parent_path();
  if (auto made = files::create_folders(dir); !made)
    co_return Err("Could not create the runtime folder: " + std::move(made).error());
  // Placed beside the versioned folder, so the final rename stays within one parent folder.
  const fs::path staging = dir / (folder_name() + ".staging");
  remove_quietly(staging);

  if (auto reused = co_await reuse_legacy(settings, pool, staging, versioned, publish)) co_return std::move(*reused);

  // A download that cannot be checked is never unpacked: refuse before it.
  if (settings.archive_sha256.empty()) co_return Err(std::string(kNoArchiveDigest));
  const fs::path archive = dir / settings.archive_name;
  // The archive's own name appears after the whole body has been received and closed; an
  // interrupted download leaves just the part file, which the next PartFile removes.
  const fs::path part = dir / (settings.archive_name + ".part");
  if (auto downloaded = co_await download(settings, part, publish); !downloaded) co_return std::move(downloaded);
  std::error_code ec;
  fs::rename(part, archive, ec);
  if (ec) co_return Err("Could not save the file: " + os_error::text(ec.value()));
  auto digest = co_await runtime::on_pool(pool, [&] { return file_sha256(archive); });
  if (!same_digest(digest, settings.archive_sha256)) {
    remove_quietly(archive);
    co_return Err(std::string(kDigestMismatch));
  }
  publish(InstallExtracting{});
  // Created again because it was removed at the start and after a failed linking.
  if (auto made = files::create_folders(staging); !made)
    co_return Err("Could not create the runtime folder: " + std::move(made).error());
  // The extraction refuses every path with a link in it, also above the
  // staging folder, so it is given the path without any: a data folder
  // reached through a link is common.
  const fs::path real_staging = fs::canonical(staging, ec);
  if (ec) co_return Err("Could not create the runtime folder: " + os_error::text(ec.value()));
  auto unpacked =
      co_await runtime::on_pool(pool, [&] { return archive::extract(archive, real_staging, 0, kUnpackLimits); });
  // Removed whether or not the extraction worked, so a retry downloads afresh.
  remove_quietly(archive);
  if (!unpacked) {
    remove_quietly(staging);
    co_return Err("Could not extract the runtime: " + std::string(utf8::trim_space(unpacked.error().detail)));
  }
  co_return co_await step_on_pool(pool, [&] { return finish_install(staging, versioned, publish); });
}

}  // namespace tessivar::ollama
