// Uploads one large sparse file through library_sync::upload_object to the
// loopback blob double and, in the same run, through curl -T to the same
// double, and prints throughput and the process's peak memory above idle.
// Usage: backup_bench [MiB]   (default 1024)
#include "doubles/blob_double.hpp"
#include "library_sync/service.hpp"
#include "library_sync/state.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawnp so that curl runs with the bench's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tessivar::doubles::BlobDouble;

// Scans /proc/self/status for the line that starts with `field`, which must include the colon.
// atol skips the padding after it and stops at the unit, so "VmRSS:   2048 kB" gives 2048. Returns
// 0 when no line matches or the file can't be read.
long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::size_t n = std::string(field).size();
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One upload through the engine's code on `io`; nullopt when it failed.
std::optional<double> run_ours(boost::asio::io_context& io, const std::string& url,
                               std::optional<std::filesystem::path> file, std::optional<std::string> bytes) {
  // Set only by a finished upload. An exception ends in the empty completion handler and leaves
  // this false, so it too comes back as nullopt.
  bool ok = false;
  auto start = std::chrono::steady_clock::now();
  // The coroutine holds references to this function's parameters and locals. That works because
  // io.run() below returns only once the coroutine has ended.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto done = co_await tessivar::library_sync::upload_object(
            std::move(bytes), url, "application/octet-stream", std::move(file), tessivar::library_sync::kUploadStall);
        ok = done.ok();
        if (!ok) std::fprintf(stderr, "upload failed: %s\n", done.error().c_str());
      },
      [](std::exception_ptr) {});
  // A context that ran out of work stays stopped, and run() would then return at once without
  // uploading. Every call after the first depends on this restart.
  io.restart();
  io.run();
  if (!ok) return std::nullopt;
  return seconds_since(start);
}

// Times a whole curl process, from spawn to exit, so its start-up is part of the figure. With -f
// an HTTP error becomes a non-zero exit status, and the empty "Expect:" keeps curl from sending
// that header and waiting for a 100 Continue.
std::optional<double> run_curl(const std::string& url, const std::string& file) {
  std::vector<std::string> args = {"curl",
                                   "-s",
                                   "-f",
                                   "-o",
                                   "/dev/null",
                                   "-T",
                                   file,
                                   "-H",
                                   "x-ms-blob-type: BlockBlob",
                                   "-H",
                                   "x-ms-version: 2021-08-06",
                                   "-H",
                                   "Content-Type: application/octet-stream",
                                   "-H",
                                   "Expect:",
                                   url};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn. The
  // list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // Reports failure through its return value, not errno. Anything but 0 means there is no child to
  // wait for.
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seconds_since(start);
}

// Takes a copy, so the caller's order survives the sort. Five values give index 2, the third
// smallest; an even count gives the upper of the middle two. `v` must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // MiB to bytes: 1024 << 20 is 1073741824.
  const std::uint64_t total = mib << 20;
  // Sparse: reading it costs no disk, so the figures are the transfer's.
  char dir_pattern[] = "/tmp/backup-bench-XXXXXX";
  if (!::mkdtemp(dir_pattern)) return 1;
  const std::string file = std::string(dir_pattern) + "/item.bin";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  // Extends the empty file to full length without writing data; the hole reads back as zeros.
  if (fd < 0 || ::ftruncate(fd, off_t(total)) != 0) return 1;
  ::close(fd);

  BlobDouble blob;
  // The double is an object in this process, so bodies it held in memory would count in the
  // figures below. The check at the end needs only their sizes.
  blob.discard_bodies();
  const std::string url = blob.url("/container/item.bin?sv=2021-08-06&sig=bench");

  boost::asio::io_context io;
  // Warm the curl thread and the connection path before the idle figure.
  if (!run_ours(io, url, std::nullopt, std::string("warm"))) return 1;
  const long idle = status_kib("VmRSS:");
  // Starts at idle, so the sampled difference can't be negative. Only the sampler thread writes
  // it, which makes the separate load and store there sufficient.
  std::atomic<long> peak{idle};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      // /proc/self covers this process alone, so curl's own memory stays out of the figure.
      peak = std::max(peak.load(), status_kib("VmRSS:"));
      std::this_thread::sleep_for(5ms);
    }
  });

  // Rounds alternate so drift of the machine hits both; medians compared.
  constexpr int kRounds = 5;
  std::vector<double> ours_s, theirs_s;
  bool failed = false;
  // A failed round ends the loop, so the medians are reached only with kRounds values on each
  // side.
  for (int round = 0; round < kRounds && !failed; ++round) {
    auto ours = run_ours(io, url, std::filesystem::path(file), std::nullopt);
    auto theirs = run_curl(url, file);
    failed = !ours || !theirs;
    if (ours) ours_s.push_back(*ours);
    if (theirs) theirs_s.push_back(*theirs);
  }
  sampling = false;
  // Must come before `peak` is read for the report, and before the thread object is destroyed,
  // since destroying a joinable thread terminates the program.
  sampler.join();
  // The kernel's high-water mark catches spikes that fall between two 5 ms samples. It covers the
  // process from its start, warm-up included.
  const long hwm = status_kib("VmHWM:");
  // Done before the check below, so a failed transfer leaves no directory behind either.
  std::filesystem::remove_all(dir_pattern);

  std::size_t whole = 0;
  // Counts uploads of exactly the full size. The 4-byte warm-up is also in the list but doesn't
  // match, so five rounds of two senders should give 10.
  for (const auto& r : blob.received()) whole += r.body_size == total ? 1 : 0;
  if (failed || whole != 2 * kRounds) {
    std::fprintf(stderr, "transfer failed: %zu of %d uploads arrived whole\n", whole, 2 * kRounds);
    return 1;
  }
  double ours = median(ours_s), theirs = median(theirs_s);
  double ours_mib = double(mib) / ours, theirs_mib = double(mib) / theirs;
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("file            %llu MiB sparse, median of %d rounds, load %.1f %.1f %.1f\n", (unsigned long long)mib,
              kRounds, load[0], load[1], load[2]);
  std::printf("upload_object   %.3f s  %.0f MiB/s\n", ours, ours_mib);
  std::printf("curl -T         %.3f s  %.0f MiB/s\n", theirs, theirs_mib);
  // Both sides move the same amount, so this is curl's time over ours: 2 s against curl's 1 s
  // prints 0.50.
  std::printf("ratio           %.2f (aim >= 0.5)\n", ours_mib / theirs_mib);
  std::printf("peak above idle %.1f MiB sampled, VmHWM %.1f MiB above idle (target < 16)\n",
              double(peak.load() - idle) / 1024.0, double(hwm - idle) / 1024.0);
  return 0;
}
