// road/usage_guard: the booking of one model answer. Owns UsageGuard,
// which rides in the answer's reply body and books the answer once when it
// ends (streamed to its end, broken off or dropped by a leaving app), the
// guard of each road's answer tagged as its request, the charge of each
// source, the usage events, and the metered stream that passes the answer
// through its meter.
#pragma once

#include "api/fwd.hpp"
#include "road/answer_stream.hpp"
#include "road/request_tags.hpp"
#include "runtime/events.hpp"
#include "usage/counts.hpp"
#include "usage/meter.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tessivar::active_model {
struct CustomEndpoint;
}
namespace tessivar::usage {
class UsageBook;
}

namespace tessivar::road {

namespace source {
struct Local {};
// The price key of a custom endpoint's answer.
struct Custom {
  std::string model;
  std::string base_url;
};
struct Tessivar {};
}  // namespace source

using UsageSource = std::variant<source::Local, source::Custom, source::Tessivar>;

// What a booking adds besides tokens: nothing, micro-dollars, "unpriced" or
// milli-credits.
using Charge = usage::UsageCost;

// The word events carry for the source: "local", "custom" or "tessivar".
std::string_view source_word(const UsageSource& source);

// Milli-credits of a hosted report's "credits" number: negative counts 0,
// halves round away from zero, past 2^64 - 1 holds there. None for a member
// that is missing or not a number.
std::optional<std::uint64_t> credit_milli(const nlohmann::json& report);

// The charge of one answer by its source: none for local, the price table's
// cost (else unpriced) for custom, the report's credits (else unpriced) for
// the hosted models.
Charge charge_for(const UsageSource& source, const usage::UsageCounts& counts,
                  const std::optional<nlohmann::json>& report);

// Everything one booking needs; the route fills it when the answer starts.
struct UsageRecord {
  std::string app;
  // The local model name, "custom:<endpoint model>" or "tessivar:<id>".
  std::string model;
  usage::StreamMeter meter;
  UsageSource source;
  std::shared_ptr<usage::UsageBook> book;
  runtime::EventBus events;
  // Stored in the book's names when set; the inference routes leave it
  // empty, so a request's label never names the app.
  std::optional<std::string> app_name = std::nullopt;
  std::optional<std::string> run = std::nullopt;
  std::optional<std::string> label = std::nullopt;
  std::optional<std::string> task = std::nullopt;
};

// Moved, never copied; books from its destructor, exactly once, without
// blocking (the book's lock covers only the in-memory update). A moved-from
// guard books nothing.
class UsageGuard {
 public:
  explicit UsageGuard(UsageRecord record);
  UsageGuard(UsageGuard&&) noexcept = default;
  UsageGuard& operator=(UsageGuard&& other) noexcept;
  UsageGuard(const UsageGuard&) = delete;
  UsageGuard& operator=(const UsageGuard&) = delete;
  ~UsageGuard();

  usage::StreamMeter& meter() { return record_->meter; }
  const UsageRecord& record() const { return *record_; }

 private:
  void end() noexcept;
  std::unique_ptr<UsageRecord> record_;
};

// The usage guard of one relayed answer, tagged as the request.
UsageGuard usage_guard_for(api::AppState& state, const RequestTags& tags, std::string model, UsageSource source,
                           usage::StreamMeter meter);

// The usage guard of a custom endpoint's answer: booked as
// "custom:<endpoint model>", priced by the endpoint's model and address.
UsageGuard custom_usage_guard(api::AppState& state, const RequestTags& tags,
                              const active_model::CustomEndpoint& endpoint, usage::StreamMeter meter);

// The answer's items through the guard's meter: chunks as the meter hands
// them on (empty outputs skipped), errors unchanged. At the upstream's end
// the meter's remainder goes out, and the guard books before the end is
// reported; a stream dropped early books through the drop.
std::unique_ptr<AnswerStream> metered_stream(std::unique_ptr<AnswerStream> upstream, UsageGuard guard);

}  // namespace tessivar::road
