// Streams one large body from a loopback server through HttpClient and,
// in the same run, through the curl command line, and prints throughput
// and the client's peak memory above idle. Usage: net_stream_bench [MiB]
#include "../support/measure.hpp"
#include "doubles/http_double.hpp"
#include "net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessivar::doubles::Connection;
using tessivar::doubles::HttpDouble;
using tessivar::doubles::ReceivedRequest;
using tessivar::bench::rss_kib;
using tessivar::bench::run_tool;
using tessivar::bench::seconds_since;

// The body goes to /dev/null, so curl's time holds no disk write. main takes a result of zero or
// less as a failed run.
double run_curl(const std::string& url) { return run_tool({"curl", "-s", "-o", "/dev/null", url}); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const std::uint64_t total = mib << 20;
  const std::string block(256 * 1024, 'x');
  // The handler holds total and block by reference, so both are declared before the server and
  // outlive it.
  HttpDouble server([&](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/warm") {
      c.reply(200, "warm");
      return;
    }
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) return;
    // The writes must add up to exactly the announced Content-Length, so each is clipped to what
    // is left: 1 MiB goes out as four blocks of 256 KiB.
    for (std::uint64_t sent = 0; sent < total; sent += block.size())
      if (!c.write(std::string_view(block).substr(0, std::min<std::uint64_t>(block.size(), total - sent)))) return;
  });
  auto url = server.url("/body");

  boost::asio::io_context io;
  auto client = tessivar::net::ClientBuilder().build(io.get_executor());
  std::uint64_t got = 0;
  std::atomic<long> peak{0};
  std::atomic<bool> sampling{true};
  // Warm the engine thread and the connection path before the idle figure.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { (void)co_await client->get(server.url("/warm")); },
      [](std::exception_ptr) {});
  io.run();
  // A run that ends for lack of work leaves the context stopped, and without a restart the next
  // run would return at once.
  io.restart();
  long idle = rss_kib();
  // Only this thread writes peak, so the separate load and store lose no update. A spike shorter
  // than the 5 ms pause can go unseen.
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(5ms);
    }
  });
  // Rounds alternate between the two so drift of the machine hits both;
  // the medians are compared.
  constexpr int kRounds = 5;
  std::vector<double> ours_s, theirs_s;
  bool failed = false;
  // A failed round ends the loop, but each round pushes one time to both vectors first, so the
  // medians below always have an element to read.
  for (int round = 0; round < kRounds && !failed; ++round) {
    got = 0;
    auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          tessivar::net::HttpRequest r;
          r.url = url;
          auto s = co_await client->open(r);
          if (!s) co_return;
          for (;;) {
            auto chunk = co_await s->read();
            // An error and the end of the body both leave here. The byte count in got tells them
            // apart after the run, as it does for a failed open or an exception that the empty
            // completion handler drops.
            if (!chunk || !*chunk) co_return;
            // The size is taken before the chunk is moved away by recycle.
            got += (*chunk)->size();
            s->recycle(std::move(**chunk));
          }
        },
        [](std::exception_ptr) {});
    io.restart();
    io.run();
    ours_s.push_back(seconds_since(start));
    theirs_s.push_back(run_curl(url));
    failed = got != total || theirs_s.back() <= 0;
  }
  // The flag must drop before the join, or the sampler would loop forever.
  sampling = false;
  sampler.join();
  std::sort(ours_s.begin(), ours_s.end());
  std::sort(theirs_s.begin(), theirs_s.end());
  double ours = ours_s[ours_s.size() / 2], theirs = theirs_s[theirs_s.size() / 2];
  if (failed) {
    std::fprintf(stderr, "transfer failed: %llu of %llu bytes, curl %.3f s\n", (unsigned long long)got,
                 (unsigned long long)total, theirs);
    return 1;
  }
  double ours_mib = double(mib) / ours, theirs_mib = double(mib) / theirs;
  std::printf("body           %llu MiB, median of %d rounds\n", (unsigned long long)mib, kRounds);
  std::printf("HttpClient     %.3f s  %.0f MiB/s\n", ours, ours_mib);
  std::printf("curl -o null   %.3f s  %.0f MiB/s\n", theirs, theirs_mib);
  // Throughput over throughput, so higher is better: 200 MiB in 0.25 s against 0.20 s is 800 over
  // 1000 MiB/s, a ratio of 0.80.
  std::printf("ratio          %.2f (target >= 0.80)\n", ours_mib / theirs_mib);
  std::printf("peak above idle %.1f MiB (target < 16)\n", double(peak.load() - idle) / 1024.0);
  return 0;
}
