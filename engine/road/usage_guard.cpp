/*
 * Books one model answer when its guard ends. A UsageGuard is filled from the request's tags and
 * the answer's source and moves into a MeteredStream, which feeds each chunk to the guard's meter
 * and hands on what the meter gives back. When the stream ends or is dropped, the guard reads
 * tokens and billing report from the meter, derives a charge from the source, writes both to the
 * usage book and then publishes the events. Ownership of the record keeps the booking single:
 * ending a guard takes its record away.
 */
#include "road/usage_guard.hpp"

#include "active_model/saved.hpp"
#include "api/app_state.hpp"
#include "base/saturating.hpp"
#include "files/log.hpp"
#include "json/members.hpp"
#include "prices/prices.hpp"
#include "usage/book.hpp"

#include <cmath>
#include <exception>
#include <utility>

namespace tessivar::road {

namespace asio = boost::asio;

std::string_view source_word(const UsageSource& source) {
  if (std::holds_alternative<source::Custom>(source)) return "custom";
  if (std::holds_alternative<source::Tessivar>(source)) return "tessivar";
  return "local";
}

// The unsigned test comes first because nlohmann's is_number_integer is true for unsigned values
// as well, and a large one read as int64 would turn negative. Credits of 3 give 3000; 0.0625 gives
// 62.5, which rounds to 63.
std::optional<std::uint64_t> credit_milli(const nlohmann::json& report) {
  const nlohmann::json* credits = json::member(report, "credits");
  if (credits == nullptr || !credits->is_number()) return std::nullopt;
  if (credits->is_number_unsigned()) return saturating::mul(credits->get<std::uint64_t>(), 1000);
  if (credits->is_number_integer()) {
    auto n = credits->get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to unsigned would be the largest value and
    // saturate instead of counting 0.
    return n < 0 ? 0 : saturating::mul(static_cast<std::uint64_t>(n), 1000);
  }
  // std::round takes halves away from zero; from_double holds the range.
  return saturating::from_double(std::round(credits->get<double>() * 1000.0));
}

// A custom answer is priced from its tokens and ignores the report; a hosted one is charged from
// the report and ignores the tokens. Without a usable price or report the answer is unpriced, not
// free, so the gap stays visible in the events.
Charge charge_for(const UsageSource& source, const usage::UsageCounts& counts,
                  const std::optional<nlohmann::json>& report) {
  if (const auto* custom = std::get_if<source::Custom>(&source)) {
    prices::Usage used{counts.input, counts.output, counts.cache_read, counts.cache_write};
    auto cost = prices::request_cost(custom->model, custom->base_url, used);
    return cost ? Charge::micros(*cost) : Charge::unpriced();
  }
  if (std::holds_alternative<source::Tessivar>(source)) {
    auto milli = report ? credit_milli(*report) : std::nullopt;
    return milli ? Charge::credit_milli(*milli) : Charge::unpriced();
  }
  return Charge::free();
}

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Null stands for a missing report as well as a missing member, so the events keep the same keys
// either way.
nlohmann::json report_member(const std::optional<nlohmann::json>& report, const char* key) {
  const nlohmann::json* value = report ? json::member(*report, key) : nullptr;
  return value ? *value : nlohmann::json(nullptr);
}

// A charge has one kind, so at most one of costUsd and credits is a number: 1,250,000 micros give
// costUsd 1.25 and null credits. A free answer has both null and unpriced false. "billed" is the
// report's own "source" member, not the word under "source".
nlohmann::json request_event(const UsageRecord& r, const usage::Measured& used, const Charge& charge,
                             const std::optional<nlohmann::json>& report) {
  const usage::UsageCounts& c = used.counts;
  using Kind = usage::UsageCost::Kind;
  return {
      {"app", r.app},
      {"run", text_or_null(r.run)},
      {"label", text_or_null(r.label)},
      {"model", r.model},
      {"source", source_word(r.source)},
      {"input", c.input},
      {"output", c.output},
      {"cacheRead", c.cache_read},
      {"cacheWrite", c.cache_write},
      {"reasoning", c.reasoning},
      {"estimated", used.kind == usage::Measured::Kind::Estimated},
      {"costUsd", charge.kind == Kind::Micros ? nlohmann::json(static_cast<double>(charge.amount) / 1'000'000.0)
                                              : nlohmann::json(nullptr)},
      {"unpriced", charge.kind == Kind::Unpriced},
      {"credits", charge.kind == Kind::CreditMilli ? nlohmann::json(static_cast<double>(charge.amount) / 1000.0)
                                                   : nlohmann::json(nullptr)},
      {"billed", report_member(report, "source")},
  };
}

void book(const UsageRecord& r) {
  usage::Measured used = r.meter.usage();
  if (used.kind == usage::Measured::Kind::Missing) return;  // not a 2xx answer
  std::optional<nlohmann::json> report = r.meter.billing();
  Charge charge = charge_for(r.source, used.counts, report);
  // The book is updated before the first event, so a listener that rereads usage on
  // "usage.changed" finds this answer counted.
  usage::record(*r.book, r.app, r.app_name, r.model, used, charge);
  runtime::publish(r.events, "usage.changed", {{"app", r.app}});
  if (report) {
    runtime::publish(r.events, "hosted.usage",
                     {{"app", r.app},
                      {"run", text_or_null(r.run)},
                      {"task", text_or_null(r.task)},
                      {"model", r.model},
                      {"credits", report_member(report, "credits")},
                      {"source", report_member(report, "source")},
                      {"balance", report_member(report, "balance")},
                      {"included", report_member(report, "included")}});
  }
  runtime::publish(r.events, "usage.request", request_event(r, used, charge, report));
}

}  // namespace

UsageGuard::UsageGuard(UsageRecord record) : record_(std::make_unique<UsageRecord>(std::move(record))) {}

// The answer this guard still holds is booked before the other record replaces it. Without the
// self check, end() would take the record and leave the guard empty.
UsageGuard& UsageGuard::operator=(UsageGuard&& other) noexcept {
  if (this == &other) return *this;
  end();
  record_ = std::move(other.record_);
  return *this;
}

UsageGuard::~UsageGuard() { end(); }

// Moving the record out first leaves record_ null, so a later call finds nothing to book; a
// moved-from guard leaves by the same test.
void UsageGuard::end() noexcept {
  auto record = std::move(record_);
  if (!record || !record->book) return;
  try {
    book(*record);
  } catch (const std::exception& e) {
    // A destructor must not throw: the booking is lost, and the log says so.
    main::log("usage: dropped the booking of " + record->app + " on " + record->model + ": " + e.what());
  }
}

UsageGuard usage_guard_for(api::AppState& state, const RequestTags& tags, std::string model, UsageSource source,
                           usage::StreamMeter meter) {
  return UsageGuard(UsageRecord{
      .app = tags.app,
      .model = std::move(model),
      .meter = std::move(meter),
      .source = std::move(source),
      .book = state.usage,
      .events = state.events,
      .run = tags.run,
      .label = tags.label,
      .task = tags.task,
  });
}

UsageGuard custom_usage_guard(api::AppState& state, const RequestTags& tags,
                              const active_model::CustomEndpoint& endpoint, usage::StreamMeter meter) {
  return usage_guard_for(state, tags, "custom:" + endpoint.model, source::Custom{endpoint.model, endpoint.base_url},
                         std::move(meter));
}

namespace {

class MeteredStream : public AnswerStream {
 public:
  MeteredStream(std::unique_ptr<AnswerStream> upstream, UsageGuard guard)
      : upstream_(std::move(upstream)), guard_(std::move(guard)) {}

  // An empty optional is the end, an item without a value is an error. upstream_ also serves as
  // the state: while it is set the guard is present, and once it is null a call books what is left
  // to book and reports the end.
  asio::awaitable<std::optional<AnswerItem>> next() override {
    if (!upstream_) {
      guard_.reset();
      co_return std::nullopt;
    }
    for (;;) {
      auto item = co_await upstream_->next();
      // An error does not end the stream: upstream and guard both stay, and the booking waits for
      // the real end or for destruction.
      if (item && !*item) co_return item;
      if (item) {
        std::string out = guard_->meter().feed(**item);
        if (out.empty()) continue;
        co_return AnswerItem(std::move(out));
      }
      // With the upstream gone, the call after a remainder takes the branch at the top. Otherwise
      // it would read an ended upstream and finish the meter a second time.
      upstream_.reset();
      std::string rest = guard_->meter().finish();
      if (!rest.empty()) co_return AnswerItem(std::move(rest));
      guard_.reset();
      co_return std::nullopt;
    }
  }

 private:
  std::unique_ptr<AnswerStream> upstream_;
  std::optional<UsageGuard> guard_;
};

}  // namespace

std::unique_ptr<AnswerStream> metered_stream(std::unique_ptr<AnswerStream> upstream, UsageGuard guard) {
  return std::make_unique<MeteredStream>(std::move(upstream), std::move(guard));
}

}  // namespace tessivar::road
