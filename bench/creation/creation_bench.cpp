// One video job end to end (submit, poll, download, mark, store) against a
// loopback double of the hosted service whose result is a large MP4, beside
// curl -o of the same result to a file, in the same run; prints the time
// ratio and the engine's peak memory above idle.
// Usage: creation_bench [MiB]   (default 256)
#include "account/account.hpp"
#include "doubles/http_double.hpp"
#include "library/operations.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "pallex_api/run.hpp"
#include "support/measure.hpp"
#include "support/road_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pallex_api = tessivar::pallex_api;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The hosted service: one video model, every job done at the first poll
// with one MP4 result of `mdat_bytes` media bytes, sent in 1 MiB pieces.
tessivar::doubles::Handler service(std::uint64_t mdat_bytes, const std::string& result_url) {
  return [mdat_bytes, result_url](const tessivar::doubles::ReceivedRequest& req, tessivar::doubles::Connection& c) {
    const tessivar::doubles::Headers json = {{"Content-Type", "application/json"}};
    if (req.target == "/media/models") {
      c.reply(200, R"({"models":[{"id":"vid","kind":"video","name":"Motion","featured":true}]})", json);
    } else if (req.method == "POST" && req.target == "/media/jobs") {
      c.reply(200, R"({"id":"b-1"})", json);
    } else if (req.target == "/media/jobs/b-1") {
      c.reply(200, R"({"status":"success","outputs":[")" + result_url + R"("],"credits":1})", json);
    } else if (req.target == "/result.mp4") {
      const std::string head = be32(12) + "ftypisom" + be32(static_cast<std::uint32_t>(8 + mdat_bytes)) + "mdat";
      if (!c.start_sized(200, head.size() + mdat_bytes, {{"Content-Type", "video/mp4"}}) || !c.write(head)) return;
      const std::string piece(1 << 20, '\0');
      for (std::uint64_t left = mdat_bytes; left > 0;) {
        std::uint64_t take = std::min<std::uint64_t>(left, piece.size());
        if (!c.write(std::string_view(piece.data(), take))) return;
        left -= take;
      }
    } else {
      c.reply(404, "");
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t mdat = (mib << 20) - 20;  // the whole file is `mib` MiB
  char home[] = "/tmp/creation-bench-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("HOME", home, 1);
  ::unsetenv("USERPROFILE");

  std::string result_url;
  tessivar::doubles::HttpDouble backend([&](const auto& req, auto& c) { service(mdat, result_url)(req, c); });
  result_url = backend.url("/result.mp4");

  auto engine = tessivar::bench::start_road_engine(
      4, 2, {"127.0.0.1:9", "bench", "https://api.test", backend.url(""), "http://127.0.0.1:9"});
  if (!engine) return 1;
  auto& state = *engine->state;
  // Signed in: a token the account holds, so no sign-in service is asked.
  state.account->session.with([](tessivar::account::AccountStore::Session& s) {
    s.token = tessivar::account::CachedToken{"bench-token", tessivar::account::Clock::now() + 1h};
  });
  // Polls at once: the figure is the download and the store, not the wait.
  const pallex_api::PollTiming quick{.image = 1ms, .video_and_3d = 1ms, .limit = 600s};
  tessivar::runtime::spawn(engine->rt.io().get_executor(),
                           pallex_api::job_worker(engine->state, {.run = pallex_api::job_run(quick)}),
                           "bench creation worker");

  auto one_job = [&]() -> std::optional<double> {
    tessivar::records::api::JobRequest request;
    request.kind = "video";
    request.prompt = "a boat";
    auto waiter = pallex_api::result_waiter();
    auto start = std::chrono::steady_clock::now();
    if (!pallex_api::enqueue_job(state, "pallex", request, std::move(waiter.sender))) return std::nullopt;
    auto ended = boost::asio::co_spawn(engine->rt.io(), waiter.receiver.receive(), boost::asio::use_future).get();
    double took = tessivar::bench::seconds_since(start);
    if (!ended || ended->state != "done" || ended->items.size() != 1) {
      std::fprintf(stderr, "job failed: %s\n", ended && ended->error ? ended->error->c_str() : "no answer");
      return std::nullopt;
    }
    // Taken away again so the disk holds one result at a time.
    (void)tessivar::library::delete_item(*state.library, ended->items.front());
    return took;
  };
  const std::string curl_file = std::string(home) + "/curl.mp4";
  auto one_curl = [&]() {
    double took = tessivar::bench::run_tool({"curl", "-s", "-f", "-o", curl_file, result_url});
    fs::remove(curl_file);
    return took;
  };

  // A warm-up of each, then the idle figure and the peak reset.
  if (!one_job() || one_curl() < 0) return 1;
  const long idle = tessivar::bench::rss_kib();
  (void)tessivar::bench::reset_peak();

  constexpr int kRounds = 5;
  std::vector<double> jobs, curls;
  for (int round = 0; round < kRounds; ++round) {
    // Each goes first in turn, so drift of the machine hits both.
    auto job = round % 2 == 0 ? one_job() : std::nullopt;
    double curl = one_curl();
    if (round % 2 == 1) job = one_job();
    if (!job || curl < 0) return 1;
    jobs.push_back(*job);
    curls.push_back(curl);
  }
  const long hwm = tessivar::bench::status_kib("VmHWM:");
  engine->close();
  engine->finish();
  fs::remove_all(home);

  const double job = tessivar::bench::median(jobs), curl = tessivar::bench::median(curls);
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("result          %llu MiB MP4, median of %d rounds, load %.1f %.1f %.1f\n", (unsigned long long)mib,
              kRounds, load[0], load[1], load[2]);
  std::printf("video job       %.3f s  %.0f MiB/s\n", job, double(mib) / job);
  std::printf("curl -o         %.3f s  %.0f MiB/s\n", curl, double(mib) / curl);
  std::printf("ratio           %.2f (aim < 2)\n", job / curl);
  std::printf("VmHWM above idle %.1f MiB (target < 32)\n", double(hwm - idle) / 1024.0);
  return 0;
}
