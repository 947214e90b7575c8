// prices: the built-in table of what outside model providers charge per
// million tokens, and the pricing of one custom-endpoint request from it.
// Owns the rows, the table's date and Bedrock's regional factor, the price
// key derived from a model name, and the Bedrock endpoint test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::prices {

// Prices below are US dollars per million tokens.
struct LongContext {
  std::uint64_t threshold = 0;  // the prices apply when input tokens are more than this
  double input = 0;
  double output = 0;
};

struct PriceRow {
  std::string_view id;  // the price key
  std::string_view provider;
  std::string_view name;
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;   // absent: such tokens cost the input price
  std::optional<double> cache_write;  // absent: such tokens cost the input price
  std::optional<LongContext> long_context;
  std::string_view source;  // the price page the row was taken from
  std::optional<std::string_view> note;
};

inline constexpr std::string_view kAsOf = "2026-10-27";
// Regional Amazon Bedrock endpoints charge this much more.
inline constexpr double kBedrockRegional = 1.1;

// Every row, in table order.
std::span<const PriceRow> table();

// The token counts of one request; `input` includes the cached tokens.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
};

struct PriceKey {
  std::string key;
  // "global.", "us-gov.", "us.", "eu.", "apac.", "jp." or "au.".
  std::optional<std::string_view> region;
  bool operator==(const PriceKey&) const = default;
};

// The table key of a model name as an endpoint was asked for it: lower
// case, without "custom:", path, region and provider prefixes, date,
// "v" number and ':' version.
PriceKey price_key(std::string_view model);

// Whether `address` is an Amazon Bedrock endpoint.
bool is_bedrock_endpoint(std::string_view address);

// The request's cost in whole micro-dollars, or nullopt when the model has
// no row.
std::optional<std::uint64_t> request_cost(std::string_view model, std::string_view address, const Usage& usage);

}  // namespace tessivar::prices
