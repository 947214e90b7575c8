// Event fan-out through the engine's real server: a running engine (serve,
// as bench/http/run.sh starts it) and many event streams open on real
// sockets. Publishing requests (PUT /engine/v1/appearance, whose change every
// stream receives) are timed first with no stream open (the baseline), then
// with the streams; there each request is followed by the wait until every
// stream has its event. Prints the medians and their ratio.
//
// Usage: bench_event_fanout <port> <hub secret> [streams] [requests]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNeedle = "event: appearance.changed\n";

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string request(std::string_view method, std::string_view target, std::uint16_t port, const std::string& secret,
                    std::string_view body = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nx-engine-api: 1\r\nAuthorization: Bearer " + secret + "\r\n";
  if (!body.empty()) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + std::string(body);
}

// One keep-alive connection that sends a request and reads its whole reply
// (Content-Length bodies only, which is what the publishing route answers).
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connect_to(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  int call(std::string_view req) {
    if (!send_all(fd_, req)) return 0;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    int status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    std::size_t at = head.find("\r\ncontent-length: ");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    while (buf_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    buf_.erase(0, end + 4 + length);
    return status;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

struct Stream {
  int fd = -1;
  std::string carry;
  std::atomic<int> events{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Reads every stream on one thread and counts the publishing route's events.
void read_streams(std::vector<Stream>& streams, std::atomic<bool>& stop) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, streams[i].fd, &ev);
  }
  std::vector<epoll_event> ready(256);
  char buf[65536];
  while (!stop) {
    int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 50);
    for (int k = 0; k < n; ++k) {
      Stream& s = streams[ready[static_cast<std::size_t>(k)].data.u64];
      ssize_t got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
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

  Client publisher(port);
  if (!publisher.ok()) return 1;
  auto publish = [&](int i) {
    std::string body = std::string(R"({"theme":")") + (i % 2 == 0 ? "light" : "dark") + R"("})";
    return publisher.call(request("PUT", "/engine/v1/appearance", port, secret, body));
  };

  // The baseline: the same requests with no stream to write to.
  std::vector<double> alone;
  for (int i = 0; i < requests; ++i) {
    auto t = Clock::now();
    if (publish(i) != 200) return 1;
    alone.push_back(ms_since(t));
  }

  std::vector<Stream> streams(static_cast<std::size_t>(stream_count));
  std::string open = request("GET", "/engine/v1/events", port, secret);
  for (auto& s : streams) {
    s.fd = connect_to(port);
    if (s.fd < 0 || !send_all(s.fd, open)) return 1;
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
    if (publish(i) != 200) return 1;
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
  for (auto& s : streams) ::close(s.fd);
  return complete ? 0 : 1;
}
