// MCP tool calls through the engine's real server: a running engine (serve,
// as bench/mcp/run.sh starts it) whose mcp.json names the compiled double as
// the server "bench". Three series in one run, each on one keep-alive
// connection or one pair of pipes: POST /engine/v1/mcp/call of the double's
// echo tool; GET /engine/v1/ping (the HTTP round trip alone); and the same
// tools/call line written straight to a second copy of the double over its
// pipes (the server's round trip alone), interleaved in rounds of 50 whose
// order rotates. Prints p50 and p99 of each and the call's p50 over the sum
// of the baselines' p50.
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

// One keep-alive connection sending the same request; a step is one round
// trip, false when the reply is not 200.
class HttpSeries {
 public:
  HttpSeries(std::uint16_t port, const RequestSpec& spec)
      : c_(port), request_(tessivar::testing::render(spec, port)), what_(spec.method + " " + spec.target) {}
  bool ok() const { return c_.ok(); }
  bool step(std::vector<double>& times) {
    auto t = Clock::now();
    c_.send(request_);
    auto reply = c_.read_reply();
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", what_.c_str(), reply ? reply->status : 0, reply ? reply->body.c_str() : "");
      return false;
    }
    times.push_back(us_since(t));
    return true;
  }

 private:
  Connection c_;
  std::string request_;
  std::string what_;
};

// The same tools/call lines straight to the double, one answer at a time.
class PipeSeries {
 public:
  explicit PipeSeries(const std::string& program) : peer_(program, {}) {
    if (!peer_.ok()) return;
    peer_.write_line(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                     R"("clientInfo":{"name":"bench","version":"1"},"protocolVersion":"2025-06-18"}})");
    if (!peer_.line_with(R"({"id":1,)")) return;
    peer_.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ready_ = true;
  }
  bool ok() const { return ready_; }
  bool step(std::vector<double>& times) {
    std::string id = std::to_string(next_id_++);
    std::string line =
        "{\"id\":" + id +
        R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})";
    auto t = Clock::now();
    if (!peer_.write_line(line) || !peer_.line_with("{\"id\":" + id + ",")) return false;
    times.push_back(us_since(t));
    return true;
  }

 private:
  tessivar::testing::StdioPeer peer_;
  bool ready_ = false;
  int next_id_ = 2;
};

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

  RequestSpec call{
      "POST", "/engine/v1/mcp/call", secret, {{"Content-Type", "application/json"}}, std::string(kCallBody), {}};
  RequestSpec ping{"GET", "/engine/v1/ping", {}, {}, {}, {}};
  HttpSeries call_series(port, call), ping_series(port, ping);
  PipeSeries pipe_series(program);
  if (!call_series.ok() || !ping_series.ok() || !pipe_series.ok()) return 1;
  std::vector<double> calls, pings, pipes;
  // The first call starts the server; the warm-up keeps that out of the series.
  for (int i = 0; i < 50; ++i) {
    std::vector<double> ignored;
    if (!call_series.step(ignored) || !ping_series.step(ignored) || !pipe_series.step(ignored)) return 1;
  }
  // Rounds of kRound steps of each series, the order rotating every round,
  // so a moment's load falls on all three alike.
  constexpr int kRound = 50;
  for (int done = 0, r = 0; done < count; done += kRound, ++r) {
    const int n = std::min(kRound, count - done);
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < n; ++i) {
        bool ok = false;
        switch ((r + k) % 3) {
          case 0: ok = call_series.step(calls); break;
          case 1: ok = ping_series.step(pings); break;
          default: ok = pipe_series.step(pipes); break;
        }
        if (!ok) return 1;
      }
    }
  }
  report("POST /engine/v1/mcp/call (echo)", calls);
  report("GET /engine/v1/ping", pings);
  report("tools/call straight over pipes", pipes);
  double base = percentile(pings, 0.5) + percentile(pipes, 0.5);
  std::printf("call p50 / (ping p50 + pipe p50) = %.2f (target at most 1.5)\n", percentile(calls, 0.5) / base);
  return 0;
}
