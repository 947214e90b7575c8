// usage/counts: what one request used, the meter's verdict on it, and how it
// is paid; the values the meters hand to the usage book.
#pragma once

#include <cstdint>

namespace tessivar::usage {

struct UsageCounts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t reasoning = 0;
  bool operator==(const UsageCounts&) const = default;
};

// Reported: the provider said so. Estimated: only input and output, from
// the prompt size and the content chunks. Missing: nothing to book (the
// reply was no success).
struct Measured {
  enum class Kind { Reported, Estimated, Missing };
  Kind kind = Kind::Missing;
  UsageCounts counts;

  static Measured reported(UsageCounts c) { return {Kind::Reported, c}; }
  static Measured estimated(std::uint64_t input, std::uint64_t output) {
    return {Kind::Estimated, UsageCounts{.input = input, .output = output}};
  }
  static Measured missing() { return {}; }
  bool operator==(const Measured&) const = default;
};

struct UsageCost {
  enum class Kind { Free, Micros, Unpriced, CreditMilli };
  Kind kind = Kind::Free;
  std::uint64_t amount = 0;  // Micros: millionths of the price unit; CreditMilli: thousandths of a credit

  static UsageCost free() { return {}; }
  static UsageCost micros(std::uint64_t n) { return {Kind::Micros, n}; }
  static UsageCost unpriced() { return {Kind::Unpriced, 0}; }
  static UsageCost credit_milli(std::uint64_t n) { return {Kind::CreditMilli, n}; }
};

}  // namespace tessivar::usage
