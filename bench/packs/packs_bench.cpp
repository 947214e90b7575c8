// The pack file work beside the system's tools, in the same run, rounds
// interleaved, medians compared:
//   packs_bench hash [MiB]      packs::sha256_file   vs  sha256sum      (default 2048)
//   packs_bench download [MiB]  packs::download_files vs curl -o        (default 1024)
//   packs_bench extract [files] packs::unpack_archive vs tar -xzf       (default 20000)
// Everything lives in a temp folder (HOME points there) that is removed at
// the end.
#include "../support/measure.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "doubles/http_double.hpp"
#include "net/http_client.hpp"
#include "packs/download.hpp"
#include "packs/files.hpp"
#include "packs/manager.hpp"
#include "packs/sha256_file.hpp"
#include "packs/unpack.hpp"
#include "runtime/events.hpp"
#include "storage/moving.hpp"
#include "support/run_coro.hpp"

#include <stdlib.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tessivar;
using bench::median;
using bench::rss_kib;
using bench::run_tool;
using bench::seconds_since;

constexpr int kRounds = 5;

// Runs one task to its end on the calling thread. The restart clears the stopped state left by an
// earlier run, and io.run() returns once no work is left, so the future is expected to be ready by
// then. The dereference takes off the wrapper that start_future puts around T; a T that is itself
// a result still has to be tested by the caller.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto f = testing::start_future(io, std::move(task));
  io.restart();
  io.run();
  return std::move(*f.get());
}

// A pattern gzip halves, as text and model files roughly do.
void fill(std::string& block, std::uint32_t seed) {
  // The state steps modulo 2^32, and four bits of its top byte pick one of the 16 letters a to p,
  // so each 8-bit character carries about 4 bits. The top byte is used because the low bits of
  // such a generator repeat after short cycles. Seed 0 gives 1013904223 first, whose top byte is
  // 60; its low four bits are 12, which is the letter m. The same seed gives the same block again.
  std::uint32_t state = seed;
  for (char& c : block) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>('a' + ((state >> 24) & 0x0f));
  }
}

// Both rates divide the same units by each side's seconds, so units must be the work of one round,
// not of all rounds.
void print_pair(const char* ours_name, double ours, const char* theirs_name, double theirs, double units,
                const char* unit) {
  std::printf("%-22s %.3f s  %.0f %s/s\n", ours_name, ours, units / ours, unit);
  std::printf("%-22s %.3f s  %.0f %s/s\n", theirs_name, theirs, units / theirs, unit);
}

int bench_hash(const fs::path& dir, std::uint64_t mib) {
  const fs::path file = dir / "big.bin";
  {
    // The inner scope closes the stream, so all bytes have left its buffer before the first round
    // reads the file.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < mib; ++i) {
      // The block's index is its seed, so the blocks of the file differ while every run of the
      // bench writes the same bytes.
      fill(block, static_cast<std::uint32_t>(i));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  asio::io_context io;
  asio::thread_pool pool(2);
  std::vector<double> ours, theirs;
  std::string first;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto digest = run_on(io, packs::sha256_file(pool, file));
    ours.push_back(seconds_since(start));
    if (!digest) {
      std::fprintf(stderr, "hash failed: %s\n", digest.error().c_str());
      return 1;
    }
    first = *digest;
    theirs.push_back(run_tool({"sha256sum", file.string()}));
    // A negative time marks a tool that failed, and it must not reach the median.
    if (theirs.back() < 0) return 1;
  }
  double o = median(ours), t = median(theirs);
  std::printf("file           %llu MiB, median of %d rounds, digest %s\n", (unsigned long long)mib, kRounds,
              first.c_str());
  print_pair("packs::sha256_file", o, "sha256sum", t, double(mib), "MiB");
  // Time over time, so lower is better: 1.20 s against 1.00 s just meets the target.
  std::printf("ratio          %.2f (time, target <= 1.20)\n", o / t);
  pool.join();
  return 0;
}

int bench_download(const fs::path& dir, std::uint64_t mib) {
  const std::uint64_t total = mib << 20;
  std::string block(256 * 1024, '\0');
  fill(block, 7);
  crypto::Sha256 digest;
  // Whole blocks are hashed here while the server clips its last write. The two agree because a
  // whole number of MiB is always a multiple of the 256 KiB block; another block size would have
  // to keep that.
  for (std::uint64_t sent = 0; sent < total; sent += block.size()) digest.update(block);
  const std::string sha256 = crypto::hex(digest.finish());
  doubles::HttpDouble server([&](const doubles::ReceivedRequest& r, doubles::Connection& c) {
    if (r.target == "/warm") {
      c.reply(200, "warm");
      return;
    }
    if (!c.start_sized(200, total)) return;
    for (std::uint64_t sent = 0; sent < total; sent += block.size())
      if (!c.write(std::string_view(block).substr(0, std::min<std::uint64_t>(block.size(), total - sent)))) return;
  });

  asio::io_context io;
  asio::thread_pool pool(2);
  runtime::EventBus bus;
  auto manager = packs::new_manager(bus, pool, std::make_shared<storage::MoveState>());
  records::PackItem item;
  item.id = "bench";
  item.kind = "tool";
  item.name = "Bench";
  item.dir = "packs/bench";
  // The size and digest describe exactly the body served above, so the download has true values to
  // be checked against.
  records::PackFile file{.name = "body.bin", .url = server.url("/body"), .bytes = total, .sha256 = sha256};
  const std::vector<packs::InstallFile> files = {{packs::file_path(item, file), file}};
  const fs::path curl_out = dir / "curl.bin";
  auto client = packs::download_client(io.get_executor());
  // This return comes before the sampler starts, so there is no thread to stop yet.
  if (!client) return 1;
  // Warm the transfer thread and the connection path before the idle figure.
  (void)run_on(io, client->get(server.url("/warm")));
  const long idle = rss_kib();
  std::atomic<long> peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<double> ours, fetched, theirs;
  std::atomic<bool> cancel{false};
  for (int round = 0; round < kRounds; ++round) {
    // The target of the round before is removed first, outside the timed part, so every round
    // fetches the whole body.
    packs::remove_download(files[0].target);
    // The clock is read at each chunk: its last reading is the end of the
    // body, where the proof (the file's digest) starts.
    Clock::time_point last_chunk;
    packs::DownloadTiming timing;
    // The assignment both records the reading and returns it, so last_chunk ends up holding the
    // latest call's time.
    timing.now = [&] { return last_chunk = Clock::now(); };
    auto start = Clock::now();
    auto done = run_on(io, packs::download_files(*client, *manager, item, files, cancel, timing));
    ours.push_back(seconds_since(start));
    if (!done) {
      std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
      // Every way out of the loop has to stop and join the sampler, since destroying a std::thread
      // that is still joinable ends the program.
      sampling = false;
      sampler.join();
      return 1;
    }
    // This span stops at the last clock reading, while the one in ours runs on until
    // download_files returns.
    fetched.push_back(std::chrono::duration<double>(last_chunk - start).count());
    theirs.push_back(run_tool({"curl", "-s", "-o", curl_out.string(), server.url("/body")}));
    if (theirs.back() < 0) {
      sampling = false;
      sampler.join();
      return 1;
    }
    fs::remove(curl_out);
  }
  sampling = false;
  sampler.join();
  packs::remove_download(files[0].target);
  double o = median(ours), f = median(fetched), t = median(theirs);
  std::printf("body           %llu MiB, median of %d rounds\n", (unsigned long long)mib, kRounds);
  print_pair("download_files", o, "curl -o", t, double(mib), "MiB");
  std::printf("%-22s %.3f s  %.0f MiB/s (to the last chunk)\n", "  the transfer alone", f, double(mib) / f);
  // Throughput is the inverse of time, so curl's seconds go on top and higher is better: 1.00 s
  // for curl against 1.25 s here gives 0.80.
  std::printf("ratio          %.2f (throughput, whole download with its proof; target >= 0.80)\n", t / o);
  std::printf("ratio          %.2f (throughput, the transfer alone)\n", t / f);
  std::printf("peak above idle %.1f MiB\n", double(peak.load() - idle) / 1024.0);
  pool.join();
  return 0;
}

int bench_extract(const fs::path& dir, std::uint64_t small_files) {
  const fs::path src = dir / "src";
  std::string block(64 << 10, '\0');
  for (std::uint64_t i = 0; i < small_files; ++i) {
    // Each folder takes 500 files, so file 1234 becomes d2/f1234.js.
    fs::path p = src / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".js");
    fs::create_directories(p.parent_path());
    fill(block, static_cast<std::uint32_t>(i));
    // Sizes cycle from 512 to 4607 bytes, well inside the 64 KiB block; file 1234 gets 1746 bytes.
    std::ofstream(p, std::ios::binary).write(block.data(), static_cast<std::streamsize>(512 + i % 4096));
  }
  constexpr int kLarge = 4;
  constexpr std::uint64_t kLargeMiB = 64;
  std::string mib_block(1 << 20, '\0');
  for (int i = 0; i < kLarge; ++i) {
    // The stream does not create folders. src exists because the loop above made it as the parent
    // of d0, which holds as main never passes a count of zero.
    std::ofstream out(src / ("large" + std::to_string(i) + ".bin"), std::ios::binary);
    for (std::uint64_t m = 0; m < kLargeMiB; ++m) {
      // The step of 1000 keeps seeds apart between files as long as a file has no more than 1000
      // blocks: the last block of the last file has seed 3063.
      fill(mib_block, static_cast<std::uint32_t>(i * 1000 + m));
      out.write(mib_block.data(), static_cast<std::streamsize>(mib_block.size()));
    }
  }
  const fs::path archive = dir / "bench.tar.gz";
  // With -C and the dot, the entries are stored relative to src, so both sides unpack the same
  // tree straight into their out folder.
  if (run_tool({"tar", "-czf", archive.string(), "-C", src.string(), "."}) < 0) return 1;
  fs::remove_all(src);

  asio::io_context io;
  asio::thread_pool pool(2);
  const fs::path ours_dir = dir / "ours";
  const fs::path theirs_dir = dir / "theirs";
  std::vector<double> ours, theirs;
  // Both sides start each round with empty folders, and the sync before each timed call flushes
  // pending writes, so neither pays for data the other left behind.
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(ours_dir);
    fs::remove_all(theirs_dir);
    fs::create_directories(ours_dir);
    // tar needs the folder given to -C to exist, so out is made here; for the other side only the
    // parent is made, and out is passed by name.
    fs::create_directories(theirs_dir / "out");
    ::sync();
    auto start = Clock::now();
    auto done = run_on(io, packs::unpack_archive(pool, archive, ours_dir, "out", std::nullopt));
    ours.push_back(seconds_since(start));
    if (!done) {
      std::fprintf(stderr, "unpack failed: %s\n", done.error().c_str());
      return 1;
    }
    ::sync();
    theirs.push_back(run_tool({"tar", "-xzf", archive.string(), "-C", (theirs_dir / "out").string()}));
    if (theirs.back() < 0) return 1;
  }
  double o = median(ours), t = median(theirs);
  std::printf("archive        %llu small files and %d of %llu MiB, %.0f MiB packed, median of %d rounds\n",
              (unsigned long long)small_files, kLarge, (unsigned long long)kLargeMiB,
              double(fs::file_size(archive)) / (1 << 20), kRounds);
  // The units are files, 20004 by default; the folders in the archive are not counted.
  print_pair("packs::unpack_archive", o, "tar -xzf", t, double(small_files + kLarge), "entries");
  std::printf("ratio          %.2f (time, target <= 1.50)\n", o / t);
  pool.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A missing, zero or non-numeric size gives 0, which the calls below replace with the mode's
  // default.
  const std::uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  std::string pattern = (fs::temp_directory_path() / "tessivar-packs-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer, and
  // dir may be taken from it only afterwards.
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::unsetenv("TESSIVAR_PACK_MIRROR");
  // An unknown mode keeps 2, while a bench returns 0 or 1. All of them fall through to the removal
  // below instead of returning early.
  int rc = 2;
  if (mode == "hash") rc = bench_hash(dir, n ? n : 2048);
  else if (mode == "download") rc = bench_download(dir, n ? n : 1024);
  else if (mode == "extract") rc = bench_extract(dir, n ? n : 20000);
  else std::fprintf(stderr, "usage: packs_bench hash|download|extract [size]\n");
  std::error_code ec;
  // The error_code form does not throw on a filesystem error, so a failed removal leaves the
  // bench's exit code as it is.
  fs::remove_all(dir, ec);
  return rc;
}
