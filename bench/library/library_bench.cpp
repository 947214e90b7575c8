// The library listing on a home of 10,000 image records in 30 day folders
// (LIBRARY_BENCH_IMAGES changes it) and 1,000 registered files, cold (the
// cache dropped before every call) beside a baseline that walks the same
// folders and parses each record with json::parse and nothing else. Each
// iteration times both, the order alternating, so the load of any moment
// falls on both; main prints the p50 ratio. Dropping the cache is timed on
// its own: it is the cost of the writer that drops it (freeing the old
// list), not of the listing after it. A cached call is timed apart.
// The home lies in a temp folder on the ordinary disk, warm in the page
// cache after the first pass.
#include <benchmark/benchmark.h>

#include "library/listing.hpp"
#include "library/scans.hpp"
#include "library/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace library = tessivar::library;

constexpr int kDays = 30;
constexpr int kRegistered = 1'000;

int image_count() {
  const char* v = std::getenv("LIBRARY_BENCH_IMAGES");
  return v ? std::max(100, std::atoi(v)) : 10'000;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "library_bench: %s\n", why.c_str());
  std::exit(1);
}

void write(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) fail("cannot write " + file.string());
}

fs::path g_root;

// An image record of the size and shape the creation store writes.
// Its time stamp is the ISO form with two-digit days: one that does not
// parse sends the listing to the picture's modification time instead.
std::string image_record(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i);
  char day[12];
  std::snprintf(day, sizeof day, "%02d", 1 + i % 28);
  return std::string("{\n  \"id\": \"") + id +
         "\",\n  \"prompt\": \"A watercolour fox asleep under a lantern, soft evening light, number " +
         std::to_string(i) +
         "\",\n  \"model\": \"flux-schnell\",\n  \"width\": 1024,\n  \"height\": 1024,\n  \"seed\": " +
         std::to_string(i * 7919) + ",\n  \"app\": \"pallex\",\n  \"refs\": [],\n  \"createdAt\": \"2024-03-" + day +
         "T12:34:56.789Z\"\n}";
}

std::shared_ptr<library::Library> build_home() {
  char pattern[] = "/tmp/library-bench-XXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp");
  g_root = pattern;
  int images = image_count();
  for (int d = 0; d < kDays; ++d) fs::create_directories(g_root / "images" / ("2024-03-" + std::to_string(d + 1)));
  const std::string png(68, 'p');
  for (int i = 0; i < images; ++i) {
    fs::path day = g_root / "images" / ("2024-03-" + std::to_string(i % kDays + 1));
    std::string name = "img" + std::to_string(i);
    write(day / (name + ".json"), image_record(i));
    write(day / (name + ".png"), png);
  }
  library::IndexFile index;
  fs::create_directories(g_root / "docs");
  for (int i = 0; i < kRegistered; ++i) {
    fs::path doc = g_root / "docs" / ("doc" + std::to_string(i) + (i % 2 ? ".pdf" : ".png"));
    write(doc, "document");
    index.registered.push_back(library::Registered{std::to_string(i), "Document " + std::to_string(i), doc.string(),
                                                   "quodex", static_cast<std::uint64_t>(i), std::nullopt, nullptr});
  }
  fs::create_directories(g_root / "library");
  write(library::index_path(g_root), library::index_text(index));
  return library::open(g_root);
}

library::Library& fixture() {
  static std::shared_ptr<library::Library> lib = build_home();
  return *lib;
}

// The least a listing must do: every record read and parsed, through the
// same folder walk and file read the listing uses, so the ratio is what
// the listing adds.
std::size_t baseline() {
  std::size_t parsed = 0;
  for (const std::string& day : library::list_subfolders(g_root.native() + "/images")) {
    library::for_each_entry(day, [&](const std::string& path, std::string_view name, int) {
      if (!name.ends_with(".json")) return;
      if (library::read_json_file(path)) ++parsed;
    });
  }
  return parsed;
}

std::vector<double> g_cold_us, g_base_us, g_drop_us;

double time_us(const auto& call) {
  auto t0 = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void ColdListing(benchmark::State& state) {
  auto& lib = fixture();
  std::size_t want = static_cast<std::size_t>(image_count() + kRegistered);
  if (library::list_items(lib).size() != want) fail("the listing does not hold every item");
  std::size_t i = 0;
  for (auto _ : state) {
    // The caller's copy is freed inside the timing, as the baseline frees
    // its parsed records.
    auto cold = [&] { benchmark::DoNotOptimize(library::list_items(lib).size()); };
    auto base = [&] { benchmark::DoNotOptimize(baseline()); };
    auto drop = [&] { g_drop_us.push_back(time_us([&] { library::invalidate_cache(lib); })); };
    if (i++ % 2) {
      drop();
      g_cold_us.push_back(time_us(cold));
      g_base_us.push_back(time_us(base));
    } else {
      g_base_us.push_back(time_us(base));
      drop();
      g_cold_us.push_back(time_us(cold));
    }
  }
}

void CachedListing(benchmark::State& state) {
  auto& lib = fixture();
  library::list_items(lib);
  for (auto _ : state) benchmark::DoNotOptimize(library::list_items(lib).size());
}

BENCHMARK(ColdListing)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(CachedListing)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double cold = median(g_cold_us), base = median(g_base_us);
  if (base > 0) {
    std::printf(
        "\n%d images, %d registered files: cold listing p50 %.1f ms, baseline p50 %.1f ms, ratio %.2f"
        " (dropping the cached list before it: p50 %.1f ms)\n",
        image_count(), kRegistered, cold / 1000, base / 1000, cold / base, median(g_drop_us) / 1000);
  }
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  return 0;
}
