// Ten minutes of 48 kHz stereo float in 10 ms buffers, as the microphone
// delivers them: each buffer through the data callback (one new vector, one
// send on the audio channel), taken off the channel, then through the
// resampler, the chunker, the meter and the gate. Beside it, in the same
// run and interleaved with it, a plain copy of each buffer into a new
// vector: the ratio is what the path costs over the copy the callback must
// make anyway. The audio is a minute of speech-like bursts (tone under an
// envelope, then quiet) played ten times, so the gate both sends and holds.
//
//   build/bench/bench/dictation/dictation_bench [rounds]   (default 5)
#include "dictation/capture.hpp"
#include "dictation/gate.hpp"

#include "../support/measure.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

namespace dictation = tessivar::dictation;
namespace bench = tessivar::bench;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 480;  // 10 ms
constexpr std::size_t kBuffersPerMinute = 6000;
constexpr int kMinutes = 10;
constexpr double kAudioSeconds = kMinutes * 60.0;

// One minute: 1.5 s of a voiced tone, 1.5 s of quiet, over and over.
std::vector<std::vector<float>> one_minute() {
  std::vector<std::vector<float>> buffers(kBuffersPerMinute, std::vector<float>(2 * kFrames));
  for (std::size_t b = 0; b < kBuffersPerMinute; ++b) {
    const bool voiced = (b / 150) % 2 == 0;
    for (std::size_t f = 0; f < kFrames; ++f) {
      const double t = static_cast<double>(b * kFrames + f) / kRate;
      const double envelope = voiced ? 0.3 * std::sin(std::numbers::pi * std::fmod(t, 1.5) / 1.5) : 0.0005;
      const double x =
          envelope * (std::sin(2 * std::numbers::pi * 180 * t) + 0.3 * std::sin(2 * std::numbers::pi * 2300 * t));
      buffers[b][2 * f] = static_cast<float>(x);
      buffers[b][2 * f + 1] = static_cast<float>(0.9 * x);
    }
  }
  return buffers;
}

template <class T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

double plain_copy(const std::vector<std::vector<float>>& minute) {
  const auto start = std::chrono::steady_clock::now();
  for (int m = 0; m < kMinutes; ++m)
    for (const auto& buffer : minute) {
      std::vector<float> copy(buffer.begin(), buffer.end());
      keep(copy);
    }
  return bench::seconds_since(start);
}

// The callback's side alone (convert, send) and the session's taking.
double callback_only(const std::vector<std::vector<float>>& minute) {
  auto [sender, receiver] = dictation::audio_channel();
  const auto start = std::chrono::steady_clock::now();
  for (int m = 0; m < kMinutes; ++m)
    for (const auto& buffer : minute) {
      dictation::on_input_f32(sender, buffer);
      auto taken = receiver.try_receive();
      keep(taken);
    }
  return bench::seconds_since(start);
}

double whole_path(const std::vector<std::vector<float>>& minute, std::size_t& sent) {
  auto [sender, receiver] = dictation::audio_channel();
  auto now = dictation::AudioClock::now();
  dictation::AudioPath path(kRate, 2, now);
  std::size_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int m = 0; m < kMinutes; ++m)
    for (const auto& buffer : minute) {
      dictation::on_input_f32(sender, buffer);
      auto taken = receiver.try_receive();
      now += std::chrono::milliseconds(10);
      dictation::take_audio(path, *taken, now);
      if (dictation::level_event(path.meter, path.gate, now)) ++events;
      // The speech service's sender empties the buffer as it goes.
      if (path.send.size() >= 1600) {
        sent += path.send.size();
        path.send.clear();
      }
    }
  const double seconds = bench::seconds_since(start);
  keep(events);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto minute = one_minute();
  std::vector<double> copy, callback, path, ratio;
  std::size_t sent = 0;
  for (int r = 0; r < rounds; ++r) {
    copy.push_back(plain_copy(minute));
    callback.push_back(callback_only(minute));
    path.push_back(whole_path(minute, sent));
    ratio.push_back(path.back() / copy.back());
  }
  auto per_audio_second = [](double s) { return s / kAudioSeconds * 1e6; };
  std::printf("%d rounds of %d minutes, 48 kHz stereo float, 10 ms buffers (medians)\n", rounds, kMinutes);
  std::printf("plain copy          %8.2f us per audio second\n", per_audio_second(bench::median(copy)));
  std::printf("callback + channel  %8.2f us per audio second (%.2f x copy)\n",
              per_audio_second(bench::median(callback)), bench::median(callback) / bench::median(copy));
  std::printf("whole path          %8.2f us per audio second (%.2f x copy, median of per-round ratios %.2f)\n",
              per_audio_second(bench::median(path)), bench::median(path) / bench::median(copy), bench::median(ratio));
  std::printf("gated 16 kHz samples sent per round: %zu (%.1f s)\n", sent / static_cast<std::size_t>(rounds),
              static_cast<double>(sent) / rounds / 16000.0);
  return 0;
}
