// MCP tool calls through the engine's real server: a running engine (serve,
// as bench/mcp/run.sh starts it) whose mcp.json names the compiled double as
// the server "bench". Three series in one run, each on one keep-alive
// connection or one pair of pipes: POST /engine/v1/mcp/call of the double's
// echo tool; GET /engine/v1/ping (the HTTP round trip alone); and the same
// tools/call line written straight to a second copy of the double over its
// pipes (the server's round trip alone). Prints p50 and p99 of each and the
// call's p50 over the sum of the baselines' p50.
//
// Usage: bench_mcp <port> <secret> <double program> [count]
#include "support/http_client.hpp"
#include "support/stdio_peer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tessivar::testing::Connection;
using tessivar::testing::RequestSpec;

constexpr std::string_view kCallBody = R"({"server":"bench","tool":"echo","arguments":{"message":"hi"}})";

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// One keep-alive series of the same request; empty when a reply is not 200.
std::vector<double> http_series(std::uint16_t port, const RequestSpec& spec, int count) {
  Connection c(port);
  if (!c.ok()) return {};
  std::string request = tessivar::testing::render(spec, port);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto t = Clock::now();
    c.send(request);
    auto reply = c.read_reply();
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s %s: %d %s\n", spec.method.c_str(), spec.target.c_str(), reply ? reply->status : 0,
                   reply ? reply->body.c_str() : "");
      return {};
    }
    times.push_back(us_since(t));
  }
  return times;
}

// The same tools/call lines straight to the double, one answer at a time.
std::vector<double> pipe_series(const std::string& program, int count) {
  tessivar::testing::StdioPeer peer(program, {});
  if (!peer.ok()) return {};
  peer.write_line(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                  R"("clientInfo":{"name":"bench","version":"1"},"protocolVersion":"2025-06-18"}})");
  if (!peer.line_with(R"({"id":1,)")) return {};
  peer.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(2 + i);
    std::string line =
        "{\"id\":" + id + R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})";
    auto t = Clock::now();
    if (!peer.write_line(line) || !peer.line_with("{\"id\":" + id + ",")) return {};
    times.push_back(us_since(t));
  }
  return times;
}

void report(const char* name, const std::vector<double>& t) {
  std::printf("%-34s p50 %8.1f us   p99 %8.1f us   (%zu)\n", name, percentile(t, 0.5), percentile(t, 0.99), t.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mcp <port> <secret> <double program> [count]\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::string secret = argv[2];
  std::string program = argv[3];
  int count = argc > 4 ? std::atoi(argv[4]) : 2000;
  if (count < 1) return 2;

  RequestSpec call{"POST", "/engine/v1/mcp/call", secret, {{"Content-Type", "application/json"}},
                   std::string(kCallBody), {}};
  RequestSpec ping{"GET", "/engine/v1/ping", {}, {}, {}, {}};
  // The first call starts the servers; the warm-up keeps that out of the series.
  if (http_series(port, call, 50).empty()) return 1;
  auto calls = http_series(port, call, count);
  auto pings = http_series(port, ping, count);
  auto pipes = pipe_series(program, count);
  if (calls.empty() || pings.empty() || pipes.empty()) return 1;
  report("POST /engine/v1/mcp/call (echo)", calls);
  report("GET /engine/v1/ping", pings);
  report("tools/call straight over pipes", pipes);
  double base = percentile(pings, 0.5) + percentile(pipes, 0.5);
  std::printf("call p50 / (ping p50 + pipe p50) = %.2f (target at most 1.5)\n", percentile(calls, 0.5) / base);
  return 0;
}
