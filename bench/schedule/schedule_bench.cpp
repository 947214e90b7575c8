// The worst due-flight pass: 200 launched bots on '* * * * *', each 100 days
// behind, so every bot makes the full catch-up of advances while the pass
// holds the registry lock. Beside it, in the same run, a bare loop of as
// many local-time lookups on the same zone as the pass makes advances: the
// ratio is what one cron advance costs in lookups.
//
//   build/dev/bench/schedule/schedule_bench [zone]   (default Europe/Berlin)
#include "darovo/schedule.hpp"
#include "darovo/store.hpp"
#include "json/record.hpp"
#include "platform/credential_store.hpp"
#include "platform/local_zone.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

namespace darovo = tessivar::darovo;
namespace platform = tessivar::platform;
using Clock = std::chrono::steady_clock;

constexpr int kBots = 200;
constexpr std::uint64_t kDayMs = 86'400'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The 200 state files the pass writes after releasing the lock go to memory
// (/dev/shm when there is one), so a shared disk's flushes do not count as
// the pass's time; removed at the end.
std::filesystem::path bench_folder() {
  std::error_code ec;
  std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
  return base / ("schedule-bench-" + std::to_string(::getpid()));
}

struct BenchStore {
  std::filesystem::path root = bench_folder();
  darovo::DarovoStore store{root, nullptr};
  ~BenchStore() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void fill(darovo::DarovoStore& store, std::uint64_t launched) {
  auto plan = tessivar::json::read<tessivar::records::FlightPlan>(
      R"({"id":"x","name":"n","missedFlights":"fly_once","triggers":[{"type":"schedule","cron":"* * * * *"}]})");
  store.with_registry([&](darovo::Registry& r) {
    for (int i = 0; i < kBots; ++i) {
      std::string id = "bot-" + std::to_string(1000 + i);
      darovo::BotEntry entry{{}, *plan};
      entry.plan.id = id;
      entry.state.launched = true;
      entry.state.launched_at = launched;
      r.bots[id] = entry;
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "Europe/Berlin";
  auto zone = platform::zone_named(name);
  if (!zone) {
    std::fprintf(stderr, "no zone %s\n", name);
    return 1;
  }
  // Whole minutes, so every advance is one minute of the catch-up.
  std::uint64_t now = 1'780'000'000'000 - 1'780'000'000'000 % 60'000;
  BenchStore bench;
  fill(bench.store, now - 100 * kDayMs);

  Clock::time_point pass_start = Clock::now();
  auto due = darovo::schedule::due_flights(bench.store, now, *zone);
  double pass = seconds_since(pass_start);
  std::uint64_t advances = static_cast<std::uint64_t>(kBots) * (darovo::schedule::kMaxAdvances + 1);

  // As many lookups as advances, of the same kind the advance makes (a
  // local minute classified), on minutes that walk forward the same way.
  Clock::time_point bare_start = Clock::now();
  std::uint64_t unique = 0;
  auto local = zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{(now - 100 * kDayMs) / 1000}});
  for (int b = 0; b < kBots; ++b) {
    auto minute = local;
    for (std::size_t i = 0; i <= darovo::schedule::kMaxAdvances; ++i) {
      minute += std::chrono::minutes{1};
      if (zone->get_info(minute).kind == platform::LocalInfo::Kind::kUnique) ++unique;
    }
  }
  double bare = seconds_since(bare_start);

  std::printf("zone %s: %zu due, %llu advances\n", zone->name().c_str(), due.size(),
              static_cast<unsigned long long>(advances));
  std::printf("due-flight pass (registry lock held): %.3f s, %.1f ns per advance\n", pass, pass * 1e9 / advances);
  std::printf("bare get_info loop:                   %.3f s, %.1f ns per lookup (%llu unique)\n", bare,
              bare * 1e9 / advances, static_cast<unsigned long long>(unique));
  std::printf("ratio (lookups per advance):          %.2f\n", pass / bare);
  return due.size() == static_cast<std::size_t>(kBots) ? 0 : 1;
}
