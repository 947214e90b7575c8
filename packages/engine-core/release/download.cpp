/*
 * Fetches an installer over HTTP into a per-user folder and hands back its path only after the
 * signature check passes. The download coroutine opens the stream, creates the file, then takes
 * the body chunk by chunk, writing each chunk to disk and appending it to the memory copy that the
 * check runs over. Blocking file work goes through the context's pool, while reads, reports and
 * the check stay in the coroutine. A failure on the way ends it early with a text for the user.
 */
#include "release/download.hpp"

#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "net/status_text.hpp"
#include "platform/private_dir.hpp"
#include "release/release.hpp"
#include "release/signature.hpp"
#include "runtime/runtime.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tessivar::release {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Writes the whole chunk; the error is an errno value.
Status<int> write_all(int fd, std::string_view bytes) {
  // A write may take fewer bytes than asked, so the part it took is cut off the front and the rest
  // goes round again: of 10 bytes with 4 written, 6 remain. An interrupted call is repeated with
  // the same bytes.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

std::string save_error(int err) { return "Could not save the download: " + os_error::text(err); }

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

fs::path setup_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return fs::path(runtime) / "tessivar-setup";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / ("tessivar-setup-" + std::to_string(::geteuid()));
}

std::string installer_name(std::string_view id, std::string_view version) {
  std::string safe(version);
  for (char& c : safe) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and every non-ASCII letter
    // would become underscores. Id "app" with version "1.2/3" gives "app-1.2_3-setup".
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return std::string(id) + "-" + safe + "-setup";
}

asio::awaitable<Result<fs::path, std::string>> download(std::string id, ReleaseInfo release, std::string public_key,
                                                        DownloadContext context) {
  auto client = http_client(co_await asio::this_coro::executor);
  if (!client) co_return Err(std::move(client).error());
  auto opened = co_await client->open(net::HttpRequest{.url = release.url});
  if (!opened) co_return Err("Download failed: " + opened.error().message);
  net::HttpStream& stream = *opened;
  if (stream.status() < 200 || stream.status() > 299)
    co_return Err("Download failed (" + net::status_text(stream.status()) + ").");

  DownloadProgress progress;
  if (auto length = net::find_header(stream.headers(), "Content-Length")) progress.total = ascii::parse_u64(*length);
  context.downloading(progress);

  const fs::path folder = setup_dir();
  const fs::path file = folder / installer_name(id, release.version);
  // The lambdas run on the pool capture locals by reference, which holds because each call is
  // awaited before the coroutine goes on.
  auto created = co_await runtime::on_pool(context.pool, [&]() -> Result<platform::Fd, std::string> {
    auto made = platform::ensure_private_dir(folder);
    if (!made) return Err(os_error::text(made.error()));
    auto fd = platform::create_fresh_file(file, 0700);
    if (!fd) return Err(save_error(fd.error()));
    return std::move(*fd);
  });
  if (!created) co_return Err(std::move(created).error());
  platform::Fd fd = std::move(*created);

  // The signature is checked over this copy, so the file is never read back.
  std::string bytes;
  // With no announced length nothing is reserved; an announced 200 MiB reserves 64 MiB and the
  // appends grow the rest.
  bytes.reserve(static_cast<std::size_t>(std::min(progress.total.value_or(0), kMaxReserve)));
  auto last_report = context.clock();
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) co_return Err("Download failed: " + chunk.error().message);
    if (!*chunk) break;
    auto written = co_await runtime::on_pool(context.pool, [&] { return write_all(fd.get(), **chunk); });
    if (!written) co_return Err(save_error(written.error()));
    bytes += **chunk;
    // Must come after the write and the append, since it moves the chunk's buffer away.
    stream.recycle(std::move(**chunk));
    progress.received = bytes.size();
    auto now = context.clock();
    // A gap of exactly the interval still counts as too soon.
    if (now - last_report <= kReportInterval) continue;
    last_report = now;
    context.downloading(progress);
  }
  // Closing is the flush: a write the kernel deferred fails here.
  int closed = co_await runtime::on_pool(context.pool, [&] { return ::close(fd.release()) == 0 ? 0 : errno; });
  if (closed != 0) co_return Err(os_error::text(closed));

  // The last report shows received equal to total, even when no length was announced.
  progress.total = progress.received;
  context.downloading(progress);
  context.verifying();
  auto checked = verify_signature(bytes, public_key, release.signature);
  if (!checked) {
    co_await runtime::on_pool(context.pool, [&] { remove_quietly(file); });
    co_return Err(std::move(checked).error());
  }
  co_return file;
}

}  // namespace tessivar::release
