// Reading and writing a realistic record file through our JSON layer, beside
// nlohmann::json's own parse and dump of the same bytes in the same run, so
// the ratio holds on a noisy machine.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace {

namespace json = tessivar::json;

// Shaped like a usage row: texts, counters, a float, an optional.
struct Row {
  std::string id;
  std::string app;
  std::string model;
  std::string source;
  std::uint64_t at = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  double credits = 0;
  std::uint32_t duration_ms = 0;
  bool streamed = false;
  // Set in every eleventh row and empty in the rest, so both cases of an optional are read and
  // written.
  std::optional<std::string> error;
  std::vector<std::string> tags;
};
// The pointer has no name and is never read: its type alone selects the overload. Each field ties
// a key in the text to a member, as "inputTokens" to input_tokens, so a new member needs an entry
// here to be part of the text.
constexpr auto json_shape(const Row*) {
  return json::record<Row>(
      "Row", json::field("id", &Row::id), json::field("app", &Row::app), json::field("model", &Row::model),
      json::field("source", &Row::source), json::field("at", &Row::at), json::field("inputTokens", &Row::input_tokens),
      json::field("outputTokens", &Row::output_tokens), json::field("cachedTokens", &Row::cached_tokens),
      json::field("credits", &Row::credits), json::field("durationMs", &Row::duration_ms),
      json::field("streamed", &Row::streamed), json::field("error", &Row::error), json::field("tags", &Row::tags));
}

struct Book {
  std::uint32_t version = 1;
  std::vector<Row> rows;
};
constexpr auto json_shape(const Book*) {
  return json::record<Book>("Data", json::field("version", &Book::version), json::field("rows", &Book::rows));
}

// Every value derives from the row's index and nothing is random, so each run measures the same
// text. Row 7, for one, gets "pallex", "gpt-4o-mini" and "local".
Book make_book(std::size_t target_bytes) {
  static const char* kApps[] = {"hub", "quodex", "pallex", "nimbrel", "darovo"};
  static const char* kModels[] = {"llama3.1:8b", "qwen2.5-coder:14b", "tessivar/large", "gpt-4o-mini"};
  Book book;
  std::size_t bytes = 0;
  for (std::uint64_t i = 0; bytes < target_bytes; ++i) {
    Row r;
    r.id = "row-" + std::to_string(100000 + i);
    r.app = kApps[i % 5];
    r.model = kModels[i % 4];
    r.source = i % 3 ? "local" : "tessivar";
    r.at = 1760000000000 + i * 7919;
    // The product is taken before the remainder: for i = 300, 11,100 % 9,000 = 2,100, which gives
    // 2,200 tokens.
    r.input_tokens = 100 + i * 37 % 9000;
    r.output_tokens = 20 + i * 13 % 4000;
    r.cached_tokens = i % 7 == 0 ? 512 : 0;
    r.credits = static_cast<double>(i % 1000) * 0.0125 + 0.003;
    r.duration_ms = static_cast<std::uint32_t>(250 + i * 17 % 60000);
    r.streamed = i % 2 == 0;
    // The quotes and the line break must be escaped in JSON, so the writers and parsers also go
    // through their escape handling.
    if (i % 11 == 0) r.error = "upstream said \"busy\"\n(retry later)";
    r.tags = {"chat", i % 2 ? "stream" : "once"};
    book.rows.push_back(std::move(r));
    // An estimate, the last row's size times the number of rows, which saves writing the whole
    // book after each row. If the last row takes 400 bytes, the loop for 64 KiB ends at 164 rows
    // (65,600 bytes). The real text differs somewhat, so the benchmarks use its own size.
    bytes = json::write_pretty(book.rows.back()).size() * book.rows.size();
  }
  return book;
}

// Both books are built on the first call, whichever size it asks for, and live until the program
// ends, so the reference stays valid. Any size other than 64 KiB gets the large one.
const Book& book(std::size_t bytes) {
  static const Book kSmall = make_book(64 * 1024);
  static const Book kLarge = make_book(1024 * 1024);
  return bytes == 64 * 1024 ? kSmall : kLarge;
}

// From text to typed rows. The text is made before the loop, so only the reading is timed.
void ReadOurs(benchmark::State& state) {
  std::string text = json::write_pretty(book(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto b = json::read<Book>(text);
    if (!b) state.SkipWithError(b.error().text().c_str());
    benchmark::DoNotOptimize(b);
  }
  // Turns the time into bytes per second, which lets the two sizes be compared with each other.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parses the same text into a generic tree and fills no Row, so ParseOurs is the closer
// counterpart and ReadOurs does the typed step as well.
void ReadNlohmann(benchmark::State& state) {
  std::string text = json::write_pretty(book(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ParseOurs(benchmark::State& state) {
  std::string text = json::write_pretty(book(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The layout is fixed at compile time, so the choice costs nothing in the loop. Each iteration
// makes a new string, and its allocation is part of the time.
template <bool kPretty>
void WriteOurs(benchmark::State& state) {
  const Book& b = book(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = kPretty ? json::write_pretty(b) : json::write_compact(b);
    benchmark::DoNotOptimize(out);
  }
}

template <bool kPretty>
void WriteNlohmann(benchmark::State& state) {
  // The tree is parsed once ahead of the loop, so the loop times the dump alone.
  auto v = nlohmann::json::parse(json::write_pretty(book(static_cast<std::size_t>(state.range(0)))));
  for (auto _ : state) {
    std::string out = kPretty ? v.dump(2) : v.dump();
    benchmark::DoNotOptimize(out);
  }
}

// book() compares its argument with 64 * 1024 written out again; if this value changes alone, the
// small runs get the large book.
constexpr std::int64_t kSmall = 64 * 1024;
constexpr std::int64_t kLarge = 1024 * 1024;

// Each Arg is one run and reaches the function as state.range(0).
BENCHMARK(ReadOurs)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(ReadNlohmann)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(ParseOurs)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(WriteOurs<false>)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(WriteNlohmann<false>)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(WriteOurs<true>)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(WriteNlohmann<true>)->Arg(kSmall)->Arg(kLarge);

}  // namespace

int main(int argc, char** argv) {
  // Keep freed blocks in the process for both sides: handing megabyte blocks
  // back to the kernel after each iteration makes the next one fault their
  // pages in again, which on a virtual machine costs more than the work.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Up to 256 MiB of free memory at the top of the heap stays with the process.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the program here, before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
