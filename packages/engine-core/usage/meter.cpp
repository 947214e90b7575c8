#include "usage/meter.hpp"

#include "base/ascii.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "usage/request.hpp"

#include <utility>

namespace tessivar::usage {

using json::member;
using json::member_or_null;

namespace {

bool empty_choices(const nlohmann::json& object) {
  const nlohmann::json* choices = member(object, "choices");
  return choices != nullptr && choices->is_array() && choices->empty();
}

}  // namespace

StreamMeter::StreamMeter(std::string_view content_type, std::uint16_t status, bool strip_usage,
                         std::uint64_t prompt_estimate)
    : prompt_estimate_(prompt_estimate),
      event_stream_(ascii::starts_with_lower(content_type, 0, "text/event-stream")),
      ok_(status >= 200 && status <= 299),
      strip_usage_(strip_usage) {}

std::string StreamMeter::feed(std::string_view chunk) {
  if (!ok_) return std::string(chunk);
  if (!event_stream_) {
    if (overflow_ || body_.size() + chunk.size() > kMeterBodyCap) {
      overflow_ = true;
      body_ = std::string();
    } else {
      body_.append(chunk);
    }
    return std::string(chunk);
  }
  events_.append(chunk);
  std::string kept;
  std::string_view event;
  while (events_.next(event)) {
    if (scan_event(event) && filtering()) kept.append(event);
  }
  // Watching only: the client gets each chunk as it came, never later.
  return filtering() ? kept : std::string(chunk);
}

std::string StreamMeter::finish() {
  if (!ok_ || !event_stream_) return {};
  std::string rest = events_.take_rest();
  if (!rest.empty()) (void)scan_event(rest);
  // Unfiltered bytes went out with their chunks already.
  return filtering() ? rest : std::string();
}

bool StreamMeter::scan_event(std::string_view event) {
  bool keep = true;
  net::for_each_data(event, [&](std::string_view payload) {
    if (!scan_payload(payload)) keep = false;
  });
  return keep;
}

// The report is stored when the usage reads; the line is dropped only when
// it is the usage-only chunk the client did not ask for.
bool StreamMeter::read_report(const nlohmann::json& object) {
  bool only_usage = empty_choices(object);
  auto counts = read_provider_usage(member_or_null(object, "usage"));
  if (!counts) {
    if (!only_usage) ++chunks_;
    return true;
  }
  usage_ = *counts;
  return !(strip_usage_ && only_usage);
}

bool StreamMeter::scan_payload(std::string_view payload) {
  if (payload.empty() || payload == "[DONE]") return true;
  if (expect_billing && payload.find("\"tessivar\"") != std::string_view::npos) {
    auto value = json::parse(payload);
    const nlohmann::json* bill = value ? member(*value, "tessivar") : nullptr;
    if (bill != nullptr && bill->is_object()) {
      billing_ = *bill;
      // The hosted service's last chunk may carry its usage report beside
      // the billing object: that report is read as any other, or the
      // request would be booked as estimated with exact counts in hand.
      bool has_error = member(*value, "error") != nullptr;
      if (member(*value, "usage") != nullptr) return read_report(*value) || has_error;
      return has_error || !empty_choices(*value);
    }
  }
  // Most lines are content: no parse unless a report can be in them.
  if (payload.find("\"usage\"") == std::string_view::npos) {
    ++chunks_;
    return true;
  }
  auto value = json::parse(payload);
  if (!value) return true;
  if (!value->is_object()) {
    ++chunks_;
    return true;
  }
  return read_report(*value);
}

std::optional<nlohmann::json> StreamMeter::parsed_body() const {
  if (event_stream_ || overflow_) return std::nullopt;
  auto value = json::parse(body_);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

Measured StreamMeter::usage() const {
  if (!ok_) return Measured::missing();
  if (usage_) return Measured::reported(*usage_);
  if (auto body = parsed_body()) {
    if (auto counts = read_provider_usage(member_or_null(*body, "usage"))) return Measured::reported(*counts);
  }
  return Measured::estimated(prompt_estimate_, chunks_);
}

std::optional<nlohmann::json> StreamMeter::billing() const {
  if (!ok_ || !expect_billing) return std::nullopt;
  if (billing_) return billing_;
  auto body = parsed_body();
  const nlohmann::json* bill = body ? member(*body, "tessivar") : nullptr;
  if (bill != nullptr && bill->is_object()) return *bill;
  return std::nullopt;
}

}  // namespace tessivar::usage
