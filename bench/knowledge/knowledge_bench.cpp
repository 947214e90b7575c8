// One large knowledge document through PUT /engine/v1/darovo/bots/{id}/knowledge/{name}
// of an engine served in this process, over a real loopback connection: the
// peak resident memory the upload costs above the idle process, beside the
// request body's size. The request is rendered before the idle figure is
// taken, so the client's copy of it is part of idle, not of the peak.
// Usage: knowledge_bench [document MiB = 20] [rounds = 3] [text KiB = 1024]
#include "crypto/base64.hpp"
#include "darovo/lifecycle.hpp"
#include "json/instances.hpp"
#include "records/flight_plan.hpp"
#include "support/http_client.hpp"
#include "support/measure.hpp"
#include "support/road_engine.hpp"

#include <malloc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace tb = tessivar::bench;
using namespace tessivar;

namespace {

// Incompressible bytes, so nothing along the way can make them smaller.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t text_kib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024;

  char home[] = "/tmp/knowledge-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);
  ::unsetenv("USERPROFILE");
  ::setenv("TESSIVAR_TEST_OFFLINE", "1", 1);

  auto engine = tb::start_road_engine(4, 2);
  if (!engine) return 1;
  std::string secret = engine->state->clients->register_app("darovo", false)->secret;
  auto plan = json::read<records::FlightPlan>(
      R"({"id":"docs","name":"Docs","steps":[{"id":"s1","type":"notify","text":"hi"}]})");
  if (!plan || !darovo::save_plan(*engine->state->darovo, *plan)) return 1;

  std::string request;
  std::size_t body_bytes = 0;
  {
    std::string body = nlohmann::json{{"data", crypto::base64_encode(random_bytes(mib << 20))},
                                      {"text", std::string(text_kib << 10, 'w')}}
                           .dump();
    body_bytes = body.size();
    testing::RequestSpec spec{"PUT",           "/engine/v1/darovo/bots/docs/knowledge/big.pdf",
                              secret,          {{"content-type", "application/json"}},
                              std::move(body), {}};
    request = testing::render(spec, engine->port);
  }

  std::printf("document %zu MiB, text %zu KiB, request body %zu bytes (%.1f MiB)\n", mib, text_kib, body_bytes,
              static_cast<double>(body_bytes) / (1 << 20));
  std::printf("round  idle MiB  peak MiB  above idle MiB  ratio to body  ms\n");
  double worst = 0;
  for (int round = 1; round <= rounds; ++round) {
    testing::Connection c(engine->port);
    ::malloc_trim(0);
    long idle = tb::rss_kib();
    if (!tb::reset_peak()) {
      std::fprintf(stderr, "cannot reset the peak through /proc/self/clear_refs\n");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    c.send(request, std::chrono::seconds(60));
    auto reply = c.read_reply(false, std::chrono::seconds(60));
    double ms = tb::seconds_since(start) * 1000;
    long peak = tb::status_kib("VmHWM:");
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "upload answered %d: %s\n", reply ? reply->status : 0,
                   reply ? reply->body.substr(0, 300).c_str() : "nothing");
      return 1;
    }
    double above = static_cast<double>(peak - idle) * 1024;
    double ratio = above / static_cast<double>(body_bytes);
    worst = std::max(worst, ratio);
    std::printf("%5d  %8.1f  %8.1f  %14.1f  %13.2f  %.0f\n", round, idle / 1024.0, peak / 1024.0, above / (1 << 20),
                ratio, ms);
  }
  std::printf("highest ratio %.2f (limit 2.5)\n", worst);
  engine->close();
  engine->finish();
  std::filesystem::remove_all(home);
  std::fflush(nullptr);
  _exit(worst <= 2.5 ? 0 : 2);
}
