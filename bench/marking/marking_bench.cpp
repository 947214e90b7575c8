// Marking a 256 MiB MP4 and a 64 MiB PNG file to file beside a plain copy
// of the same file in the same run: both read in the same pieces and write
// through the same atomic writer (temp file, sync, rename), so the ratio is
// what the walk and the added box or chunk cost. The files lie in a temp
// folder on the ordinary disk (MARKING_BENCH_DIR names another). Each run
// also reports the process's peak resident memory so far above its size at
// the start; run one benchmark alone (--benchmark_filter) for its own.
#include <benchmark/benchmark.h>

#include "ai_label/io.hpp"
#include "files/state_file.hpp"
#include "platform/files.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ai_label = tessivar::ai_label;
namespace files = tessivar::files;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPiece = kMiB;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "marking_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

const fs::path& folder() {
  static const fs::path dir = [] {
    const char* env = std::getenv("MARKING_BENCH_DIR");
    std::string pattern = (env ? fs::path(env) : fs::temp_directory_path()).string() + "/marking-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("no temp folder");
    return fs::path(pattern);
  }();
  return dir;
}

// Written in small pieces, so making the inputs does not raise the peak.
void write_pieces(std::ofstream& out, std::size_t bytes, char fill) {
  constexpr std::size_t kSmall = 64 * 1024;
  const std::string piece(kSmall, fill);
  for (std::size_t left = bytes; left > 0; left -= std::min(left, kSmall))
    out.write(piece.data(), std::min(left, kSmall));
}

fs::path mp4_file() {
  static const fs::path path = [] {
    fs::path p = folder() / "video.mp4";
    std::ofstream out(p, std::ios::binary);
    out << be32(16) << "ftypisom" << be32(0) << be32(8 + 256 * kMiB) << "mdat";
    write_pieces(out, 256 * kMiB, 'v');
    return p;
  }();
  return path;
}

// IDAT chunks of 64 KiB, as encoders write them; the CRCs are not checked.
fs::path png_file() {
  static const fs::path path = [] {
    fs::path p = folder() / "image.png";
    std::ofstream out(p, std::ios::binary);
    out << std::string("\x89PNG\r\n\x1a\n", 8) << be32(13) << "IHDR" << be32(8192) << be32(2048)
        << std::string("\x08\x06\0\0\0", 5) << be32(0);
    const std::string data(64 * 1024, 'p');
    for (int i = 0; i < 1024; ++i) out << be32(static_cast<std::uint32_t>(data.size())) << "IDAT" << data << be32(0);
    out << be32(0) << "IEND" << be32(0);
    return p;
  }();
  return path;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string_view(key).size());
  return 0;
}

// The resident size before the inputs are made: the peak of the whole
// process above it bounds what any one run needed, whatever ran before.
long idle_kib() {
  static const long idle = status_kib("VmRSS:");
  return idle;
}

ai_label::AtomicFileWriter open_out(const fs::path& out) {
  auto w = files::AtomicWriter::open(out);
  if (!w) fail("cannot write " + out.string() + ": " + w.error().text);
  return ai_label::AtomicFileWriter(std::move(w).value());
}

void mark_once(const fs::path& in_path, const fs::path& out_path) {
  auto in = ai_label::FileReader::open(in_path);
  if (!in) fail(in.error());
  auto out = open_out(out_path);
  if (!ai_label::mark(*in, out, "Bench Model", false) || !out.commit()) fail("marking failed");
}

void copy_once(const fs::path& in_path, const fs::path& out_path) {
  auto in = tessivar::platform::File::open_read(in_path);
  if (!in) fail("cannot read " + in_path.string());
  auto out = open_out(out_path);
  auto piece = std::make_unique<char[]>(kPiece);
  for (;;) {
    auto n = in->read(piece.get(), kPiece);
    if (!n) fail("read failed");
    if (*n == 0) break;
    if (!out.write(std::string_view(piece.get(), *n))) fail("write failed");
  }
  if (!out.commit()) fail("commit failed");
}

void run(benchmark::State& state, const fs::path& in, void (*once)(const fs::path&, const fs::path&)) {
  const fs::path out = folder() / ("out" + in.extension().string());
  once(in, out);  // warms the page cache for both sides alike
  for (auto _ : state) once(in, out);
  state.counters["peak_above_idle_MiB"] = static_cast<double>(status_kib("VmHWM:") - idle_kib()) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(in)));
}

void BM_MarkMp4(benchmark::State& s) { run(s, mp4_file(), mark_once); }
void BM_CopyMp4(benchmark::State& s) { run(s, mp4_file(), copy_once); }
void BM_MarkPng(benchmark::State& s) { run(s, png_file(), mark_once); }
void BM_CopyPng(benchmark::State& s) { run(s, png_file(), copy_once); }

BENCHMARK(BM_CopyMp4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkMp4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkPng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  idle_kib();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
