// Event fan-out: the engine's HTTP service in this process, 50 open event
// streams on real sockets, 5,000 events published in bursts of 400 (each
// burst once every stream has the previous one, so nothing may lag); checks
// that every stream receives every event and prints the time taken.
#include "api/app_state.hpp"
#include "api/http/server.hpp"
#include "api/routes.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace tessivar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStreams = 50;
constexpr int kEvents = 5000;
constexpr int kBurst = 400;
constexpr std::string_view kNeedle = "event: bench\n";

int open_stream(std::uint16_t port, const std::string& secret) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::string req = "GET /engine/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nx-engine-api: 1\r\nAuthorization: Bearer " + secret + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// Counts the bench frames one stream receives until `stop`.
void reader(int fd, std::atomic<int>& count, std::atomic<bool>& stop) {
  std::string carry;
  char buf[65536];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    carry.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0, found = 0;
    while ((at = carry.find(kNeedle, at)) != std::string::npos) {
      ++found;
      at += kNeedle.size();
    }
    count += static_cast<int>(found);
    // Keep a tail shorter than the needle: a frame may be split.
    std::size_t keep = std::min(carry.size(), kNeedle.size() - 1);
    carry.erase(0, carry.size() - keep);
  }
}

}  // namespace

int main() {
  auto home = std::filesystem::temp_directory_path() / ("tessivar-fanout-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  runtime::Runtime rt;
  auto server = api::Server::bind(rt.io().get_executor(), 0);
  if (!server) return 1;
  std::uint16_t port = (*server)->port();
  auto state = std::make_shared<api::AppState>(api::AppStateInit{
      home / "clients", std::make_shared<runtime::Lifecycle>(std::nullopt), runtime::EventBus(), 0, port, ""});
  auto hub = state->clients.register_app("hub", false);
  if (!hub) return 1;
  auto router = api::router(state);
  runtime::spawn(rt.io().get_executor(), (*server)->serve(*router), "fanout server");
  rt.start();

  std::vector<int> fds;
  std::vector<std::atomic<int>> counts(kStreams);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    fds.push_back(open_stream(port, hub->secret));
    readers.emplace_back(reader, fds.back(), std::ref(counts[i]), std::ref(stop));
  }
  while (state->lifecycle->connections() < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the streams' own frames go by

  auto all_have = [&](int n) {
    for (auto& c : counts) {
      if (c.load() < n) return false;
    }
    return true;
  };
  auto start = Clock::now();
  bool complete = true;
  for (int sent = 0; sent < kEvents;) {
    int burst = std::min(kBurst, kEvents - sent);
    for (int i = 0; i < burst; ++i) runtime::publish(state->events, "bench", nlohmann::json{{"i", sent + i}});
    sent += burst;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!all_have(sent) && Clock::now() < deadline) std::this_thread::yield();
    if (!all_have(sent)) {
      complete = false;
      break;
    }
  }
  auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  int min_seen = kEvents;
  for (auto& c : counts) min_seen = std::min(min_seen, c.load());
  std::printf("fan-out: %d streams, %d events in bursts of %d: %s in %.1f ms (least received %d)\n", kStreams,
              kEvents, kBurst, complete ? "every stream got every event" : "INCOMPLETE", ms, min_seen);
  stop = true;
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::fflush(nullptr);
  _exit(complete ? 0 : 1);
}
