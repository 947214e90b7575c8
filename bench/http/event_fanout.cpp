// Event fan-out through the engine's real server: a running engine (serve,
// as bench/http/run.sh starts it) and many event streams open on real
// sockets. Publishing requests (PUT /engine/v1/appearance, whose change every
// stream receives) are timed first with no stream open (the baseline), then
// with the streams; there each request is followed by the wait until every
// stream has its event. Prints the medians and their ratio.
//
// Usage: bench_event_fanout <port> <hub secret> [streams] [requests]
#include "support/http_client.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNeedle = "event: appearance.changed\n";

struct Stream {
  explicit Stream(std::uint16_t port) : connection(port) {}
  tessivar::testing::Connection connection;
  std::string carry;
  std::atomic<int> events{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Reads every stream on one thread and counts the publishing route's events.
void read_streams(std::deque<Stream>& streams, std::atomic<bool>& stop) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, streams[i].connection.fd(), &ev);
  }
  std::vector<epoll_event> ready(256);
  char buf[65536];
  while (!stop) {
    int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 50);
    for (int k = 0; k < n; ++k) {
      Stream& s = streams[ready[static_cast<std::size_t>(k)].data.u64];
      ssize_t got = ::recv(s.connection.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s.connection.fd(), nullptr);
        continue;
      }
      s.carry.append(buf, static_cast<std::size_t>(got));
      int found = 0;
      for (std::size_t at = s.carry.find(kNeedle); at != std::string::npos; at = s.carry.find(kNeedle, at + 1)) {
        ++found;
      }
      // Keep a tail shorter than the needle: a frame may be split.
      s.carry.erase(0, s.carry.size() - std::min(s.carry.size(), kNeedle.size() - 1));
      s.events += found;
      s.bytes += static_cast<std::uint64_t>(got);
    }
  }
  ::close(ep);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_event_fanout <port> <hub secret> [streams] [requests]\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::string secret = argv[2];
  int stream_count = argc > 3 ? std::atoi(argv[3]) : 500;
  int requests = argc > 4 ? std::atoi(argv[4]) : 200;
  if (stream_count < 1 || requests < 1) return 2;

  using tessivar::testing::Connection;
  using tessivar::testing::RequestSpec;
  Connection publisher(port);
  if (!publisher.ok()) return 1;
  auto publish = [&](int i) {
    std::string body = std::string(R"({"theme":")") + (i % 2 == 0 ? "light" : "dark") + R"("})";
    publisher.send(tessivar::testing::render(
        RequestSpec{"PUT", "/engine/v1/appearance", secret, {{"Content-Type", "application/json"}}, body, {}}, port));
    auto reply = publisher.read_reply();
    return reply ? reply->status : 0;
  };

  // The baseline: the same requests with no stream to write to.
  std::vector<double> alone;
  for (int i = 0; i < requests; ++i) {
    auto t = Clock::now();
    if (publish(i) != 200) return 1;
    alone.push_back(ms_since(t));
  }

  // A deque: a stream's counters are atomics and never move.
  std::deque<Stream> streams;
  std::string open = tessivar::testing::render(RequestSpec{"GET", "/engine/v1/events", secret, {}, {}, {}}, port);
  // In groups under the server's cap of connections that have not passed
  // its checks, each open (its first frame in) before the next: a burst past
  // the cap lets the server close the ones it has not read yet.
  constexpr int kGroup = 100;
  for (int i = 0; i < stream_count; ++i) {
    streams.emplace_back(port);
    if (!streams.back().connection.ok()) return 1;
    streams.back().connection.send(open);
    if ((i + 1) % kGroup != 0 && i + 1 != stream_count) continue;
    for (std::size_t k = static_cast<std::size_t>(i / kGroup * kGroup); k < streams.size(); ++k) {
      pollfd p{streams[k].connection.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) {
        std::fprintf(stderr, "stream %zu did not open\n", k);
        return 1;
      }
    }
  }
  std::atomic<bool> stop{false};
  std::thread reader(read_streams, std::ref(streams), std::ref(stop));
  // Every stream has its first frames, and the app.connected frames of the
  // later streams have gone by.
  auto total_bytes = [&] {
    std::uint64_t sum = 0;
    for (auto& s : streams) sum += s.bytes.load();
    return sum;
  };
  auto settle_by = Clock::now() + std::chrono::seconds(60);
  for (std::uint64_t last = ~0ull; Clock::now() < settle_by;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::uint64_t now = total_bytes();
    bool all_open = std::all_of(streams.begin(), streams.end(), [](const Stream& s) { return s.bytes.load() > 0; });
    if (all_open && now == last) break;
    last = now;
  }

  std::vector<double> replied, delivered;
  bool complete = true;
  for (int i = 0; i < requests && complete; ++i) {
    auto t = Clock::now();
    if (int status = publish(i); status != 200) {
      std::fprintf(stderr, "publish %d answered %d\n", i, status);
      stop = true;
      reader.join();
      return 1;
    }
    replied.push_back(ms_since(t));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto all_have = [&] {
      return std::all_of(streams.begin(), streams.end(), [&](const Stream& s) { return s.events.load() > i; });
    };
    while (!all_have() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
    complete = all_have();
    delivered.push_back(ms_since(t));
  }
  stop = true;
  reader.join();

  double base = median(alone);
  double with = median(replied);
  std::printf("publish request, no stream open     median %.2f ms\n", base);
  std::printf("publish request, %d streams open   median %.2f ms (%.1fx the baseline)\n", stream_count, with,
              base > 0 ? with / base : 0.0);
  std::printf("event on every one of the %d streams  median %.2f ms, slowest %.2f ms after the request; %s\n",
              stream_count, median(delivered), *std::max_element(delivered.begin(), delivered.end()),
              complete ? "every stream got every event" : "INCOMPLETE");
  return complete ? 0 : 1;
}
