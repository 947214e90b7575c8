// records/usage: one row of the usage book, the totals of one day, app and
// model. The usage file around it belongs to the usage book.
#pragma once

#include <cstdint>
#include <string>

namespace tessivar::records {

struct UsageRow {
  std::string day;  // local day, "%Y-%m-%d"
  std::string app;
  std::string model;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t requests = 0;
  std::uint64_t estimated = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t cost_micros = 0;  // millionths of a dollar
  std::uint64_t unpriced = 0;
  std::uint64_t credit_milli = 0;  // thousandths of a credit
  bool operator==(const UsageRow&) const = default;
};

}  // namespace tessivar::records
