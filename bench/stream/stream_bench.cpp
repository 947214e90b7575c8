// The usage meter and the Anthropic stream conversion over a recorded
// 10,000-chunk stream, beside a plain relay of the same chunks (each chunk
// copied once, as the reply stream does) in the same run. The figure is the
// time each adds per chunk: the difference to the relay, divided by the
// chunk count.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "anthropic/stream.hpp"
#include "usage/meter.hpp"

namespace {

using tessivar::anthropic::StreamState;
using tessivar::usage::StreamMeter;

constexpr std::size_t kChunks = 10'000;
constexpr std::string_view kEventStream = "text/event-stream";

// Network chunks mostly hold one event; every tenth cut falls 17 bytes early,
// so events also arrive split across two chunks.
std::vector<std::string> cut(const std::vector<std::string>& events) {
  std::vector<std::string> chunks;
  std::string carry;
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string bytes = carry + events[i];
    carry.clear();
    if (i % 10 == 9 && i + 1 < events.size()) {
      carry = bytes.substr(bytes.size() - 17);
      bytes.resize(bytes.size() - 17);
    }
    chunks.push_back(std::move(bytes));
  }
  return chunks;
}

std::string word(std::size_t i) {
  static const char* kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ".\n"};
  return kWords[i % 10];
}

// An OpenAI-style stream: content chunks, then the usage-only chunk and
// the end line.
const std::vector<std::string>& openai_chunks() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> events;
    for (std::size_t i = 0; i + 2 < kChunks; ++i) {
      events.push_back(
          R"(data: {"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1765843200,"model":"gpt-x",)"
          R"("choices":[{"index":0,"delta":{"content":")" +
          word(i) + R"("},"finish_reason":null}]})" + "\n\n");
    }
    events.push_back(
        R"(data: {"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1765843200,"model":"gpt-x",)"
        R"("choices":[],"usage":{"prompt_tokens":812,"completion_tokens":9998,"total_tokens":10810}})"
        "\n\n");
    events.push_back("data: [DONE]\n\n");
    return cut(events);
  }();
  return chunks;
}

// A Messages stream: start, one text block of text deltas, the stop.
const std::vector<std::string>& anthropic_chunks() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> events;
    events.push_back(
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant",)"
        R"("model":"claude-x","content":[],"usage":{"input_tokens":812,"cache_read_input_tokens":4096,"output_tokens":1}}})"
        "\n\n");
    events.push_back(
        "event: content_block_start\n"
        R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\n");
    for (std::size_t i = 0; events.size() + 3 < kChunks; ++i) {
      events.push_back(
          "event: content_block_delta\n"
          R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
          word(i) + R"("}})" + "\n\n");
    }
    events.push_back(
        "event: content_block_stop\n"
        R"(data: {"type":"content_block_stop","index":0})"
        "\n\n");
    events.push_back(
        "event: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9996}})"
        "\n\n");
    events.push_back(
        "event: message_stop\n"
        R"(data: {"type":"message_stop"})"
        "\n\n");
    return cut(events);
  }();
  return chunks;
}

void per_chunk(benchmark::State& state, std::size_t chunks) {
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(chunks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Relay(benchmark::State& state, const std::vector<std::string>& chunks) {
  for (auto _ : state) {
    std::size_t sent = 0;
    for (const auto& c : chunks) {
      std::string out(c);
      benchmark::DoNotOptimize(out.data());
      sent += out.size();
    }
    benchmark::DoNotOptimize(sent);
  }
  per_chunk(state, chunks.size());
}

void RelayOpenAI(benchmark::State& state) { Relay(state, openai_chunks()); }
void RelayAnthropic(benchmark::State& state) { Relay(state, anthropic_chunks()); }

void Meter(benchmark::State& state, bool strip) {
  const auto& chunks = openai_chunks();
  for (auto _ : state) {
    StreamMeter meter(kEventStream, 200, strip, 812);
    std::size_t sent = 0;
    for (const auto& c : chunks) sent += meter.feed(c).size();
    sent += meter.finish().size();
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(meter.usage());
  }
  per_chunk(state, chunks.size());
}

void MeterWatch(benchmark::State& state) { Meter(state, false); }
void MeterStrip(benchmark::State& state) { Meter(state, true); }

// As the dispatcher runs it: each endpoint chunk converted, and what comes
// out metered with the usage chunk stripped.
void ConvertAndMeter(benchmark::State& state) {
  const auto& chunks = anthropic_chunks();
  for (auto _ : state) {
    StreamState convert("claude-x");
    StreamMeter meter(kEventStream, 200, true, 812);
    std::size_t sent = 0;
    for (const auto& c : chunks) sent += meter.feed(convert.push(c)).size();
    sent += meter.feed(convert.finish()).size();
    sent += meter.finish().size();
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(meter.usage());
  }
  per_chunk(state, chunks.size());
}

void Convert(benchmark::State& state) {
  const auto& chunks = anthropic_chunks();
  for (auto _ : state) {
    StreamState convert("claude-x");
    std::size_t sent = 0;
    for (const auto& c : chunks) sent += convert.push(c).size();
    sent += convert.finish().size();
    benchmark::DoNotOptimize(sent);
  }
  per_chunk(state, chunks.size());
}

BENCHMARK(RelayOpenAI)->Unit(benchmark::kMillisecond);
BENCHMARK(MeterWatch)->Unit(benchmark::kMillisecond);
BENCHMARK(MeterStrip)->Unit(benchmark::kMillisecond);
BENCHMARK(RelayAnthropic)->Unit(benchmark::kMillisecond);
BENCHMARK(Convert)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertAndMeter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
