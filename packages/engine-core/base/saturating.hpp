// saturating: unsigned 64-bit arithmetic for numbers that come from outside
// data (model files, runtime replies, logs). A result that would wrap sticks
// at the largest value instead, so a huge input can never turn into a small
// one that passes a limit.
#pragma once

#include <cstdint>
#include <limits>

namespace tessivar::saturating {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// Truncated toward zero; negative values and NaN give 0, values of 2^64 or
// more the largest value.
constexpr std::uint64_t from_double(double d) {
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(d);
}

}  // namespace tessivar::saturating
