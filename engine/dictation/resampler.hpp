// dictation/resampler: device audio to 16 kHz mono. Owns the frame mean,
// the anti-alias low-pass and the linear interpolation whose state runs on
// from one device buffer to the next, all in single precision.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessivar::dictation {

inline constexpr std::uint32_t kOutputRate = 16000;

class Resampler {
 public:
  Resampler(std::uint32_t rate, std::uint16_t channels);

  // Converts one buffer of interleaved device samples and appends the
  // 16 kHz samples it yields to output().
  void feed(std::span<const float> samples);

  // The converted samples not yet taken; the chunker removes them.
  std::vector<float>& output() { return output_; }
  float alpha() const { return alpha_; }

 private:
  std::vector<float> output_;
  std::size_t channels_;
  double step_;
  double position_ = 0.0;
  float prev_ = 0.0f;
  float state_ = 0.0f;
  float alpha_;
};

}  // namespace tessivar::dictation
