#include "dictation/resampler.hpp"

#include <algorithm>
#include <numbers>

namespace tessivar::dictation {
namespace {

constexpr std::size_t kOutputReserve = 1280;
constexpr float kCutoffHz = 7000.0f;

// Above 16 kHz a one-pole low-pass at 7 kHz, run at the device rate, keeps
// what lies above the new Nyquist limit from folding back into speech.
float filter_alpha(std::uint32_t rate) {
  if (rate <= kOutputRate) return 1.0f;
  const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * kCutoffHz);
  const float dt = 1.0f / static_cast<float>(rate);
  return dt / (dt + rc);
}

}  // namespace

Resampler::Resampler(std::uint32_t rate, std::uint16_t channels)
    : channels_(std::max<std::size_t>(1, channels)),
      step_(static_cast<double>(rate) / kOutputRate),
      alpha_(filter_alpha(rate)) {
  output_.reserve(kOutputReserve);
}

void Resampler::feed(std::span<const float> samples) {
  for (std::size_t at = 0; at < samples.size(); at += channels_) {
    // A short last frame is the mean of the samples it has.
    auto frame = samples.subspan(at, std::min(channels_, samples.size() - at));
    float sum = 0.0f;
    for (float x : frame) sum += x;
    const float mean = sum / static_cast<float>(frame.size());
    state_ += (mean - state_) * alpha_;
    while (position_ <= 1.0) {
      output_.push_back(prev_ + (state_ - prev_) * static_cast<float>(position_));
      position_ += step_;
    }
    position_ -= 1.0;
    prev_ = state_;
  }
}

}  // namespace tessivar::dictation
