// records/usage: one row of the usage book, the totals of one day, app and
// model. The usage file around it belongs to the usage book.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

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

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const UsageRow*) {
  using R = UsageRow;
  constexpr unsigned d = json::has_default;
  return json::record<R>("Row", json::field("day", &R::day), json::field("app", &R::app),
                         json::field("model", &R::model), json::field("input", &R::input),
                         json::field("output", &R::output), json::field("requests", &R::requests),
                         json::field("estimated", &R::estimated, d), json::field("cacheRead", &R::cache_read, d),
                         json::field("cacheWrite", &R::cache_write, d), json::field("reasoning", &R::reasoning, d),
                         json::field("costMicros", &R::cost_micros, d), json::field("unpriced", &R::unpriced, d),
                         json::field("creditMilli", &R::credit_milli, d));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::UsageRow);
