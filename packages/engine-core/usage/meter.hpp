// usage/meter: the meter on one upstream reply on its way to the client.
// It reads the provider's usage report (and the hosted service's billing
// object) out of a whole JSON body or an event stream, counts content
// chunks for an estimate when no report comes, and holds back only the
// events the client must not see. One meter per reply, used by one task.
#pragma once

#include "net/sse.hpp"
#include "usage/counts.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::usage {

// A whole body is kept for reading at the end only up to this size; a
// larger one passes untouched and its usage is estimated.
inline constexpr std::size_t kMeterBodyCap = 8 * 1024 * 1024;

class StreamMeter {
 public:
  // `strip_usage`: the engine asked for the usage report, so the usage-only
  // chunk is read and not passed on. `prompt_estimate`: the input count of
  // an estimate.
  StreamMeter(std::string_view content_type, std::uint16_t status, bool strip_usage, std::uint64_t prompt_estimate);

  // Replies of the hosted service carry billing chunks; set right after
  // creation.
  bool expect_billing = false;

  // The bytes to send on now: the chunk itself while the meter only watches,
  // else the complete events it keeps.
  std::string feed(std::string_view chunk);
  // At the reply's end: what is left to send.
  std::string finish();

  Measured usage() const;
  std::optional<nlohmann::json> billing() const;

  // One complete event; whether to keep it.
  bool scan_event(std::string_view event);

 private:
  bool filtering() const { return strip_usage_ || expect_billing; }
  // One data line; false when the event must not reach the client.
  bool scan_payload(std::string_view payload);
  bool read_report(const nlohmann::json& object);
  std::optional<nlohmann::json> parsed_body() const;

  net::EventBuffer events_;
  std::string body_;
  std::optional<UsageCounts> usage_;
  std::optional<nlohmann::json> billing_;
  std::uint64_t chunks_ = 0;
  const std::uint64_t prompt_estimate_;
  const bool event_stream_;
  const bool ok_;
  const bool strip_usage_;
  bool overflow_ = false;
};

}  // namespace tessivar::usage
