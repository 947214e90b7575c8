/*
 * Checks the path from a model name and endpoint address to a cost. price_key reduces the name to
 * a table key and a region prefix, is_bedrock_endpoint judges the address, and request_cost
 * combines both with the token counts. Costs are whole micros, so a price of 3 per million tokens
 * comes to 3 micros a token. The expected numbers depend on the table's prices and change with
 * them.
 */
#include "prices/prices.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace tessivar::prices {
namespace {

// An address outside Bedrock, so the regional factor stays out of the cost.
constexpr const char* kOpen = "https://api.example.com/v1";
constexpr const char* kBedrockUs = "https://bedrock-runtime.us-east-1.amazonaws.com";

TEST(PriceTable, RowsAndConstants) {
  auto rows = table();
  // Stops the test on a different count, before the fixed indexes below could run past the end.
  // Adding or moving a row means updating this count and those indexes.
  ASSERT_EQ(rows.size(), 38u);
  EXPECT_EQ(rows.front().id, "claude-fable-5-1");
  EXPECT_EQ(rows.back().id, "gpt-oss-120b");
  EXPECT_EQ(kAsOf, "2026-10-27");
  EXPECT_DOUBLE_EQ(kBedrockRegional, 1.1);

  std::set<std::string_view> ids;
  for (const PriceRow& r : rows) {
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_TRUE(r.source.starts_with("https://")) << r.id;
    // A row's own key must lead back to it, or it could never be priced.
    EXPECT_EQ(price_key(r.id).key, r.id);
  }
  const PriceRow& haiku = rows[10];
  EXPECT_EQ(haiku.id, "claude-haiku-5-5");
  ASSERT_TRUE(haiku.long_context);
  EXPECT_EQ(haiku.long_context->threshold, 100000u);
  EXPECT_EQ(haiku.cache_write, 0.125);
  EXPECT_EQ(rows[23].provider, "Moonshot AI");
  EXPECT_EQ(rows[23].cache_read, 0.3);
  // A missing cache price is an empty optional, not zero; zero would make cached tokens free
  // instead of charging the input price.
  EXPECT_FALSE(rows[12].cache_read);
  EXPECT_EQ(rows[22].note, "Prompts under 200K tokens. Longer prompts cost $4 in / $12 out.");
}

// The first case loses its region "us.", the vendor "anthropic.", the version "-v1:0" and the
// date, leaving claude-sonnet-4-6. Case and outer white space do not matter, and a name made only
// of prefixes gives an empty key.
TEST(PriceKey, NamesAsEndpointsGiveThem) {
  const struct {
    const char* model;
    const char* key;
    // Keeps its trailing dot; nullopt means the name had no region prefix, which request_cost
    // treats differently from "global.".
    std::optional<std::string_view> region;
  } cases[] = {
      {"us.anthropic.claude-sonnet-4-6-20250929-v1:0", "claude-sonnet-4-6", "us."},
      {"global.anthropic.claude-haiku-5-5-v2:0", "claude-haiku-5-5", "global."},
      {"us-gov.anthropic.claude-opus-5", "claude-opus-5", "us-gov."},
      {"apac.amazon.nova-pro-v1:0", "nova-pro", "apac."},
      {"deepseek.v3.2", "deepseek-v3.2", std::nullopt},
      {"moonshotai.kimi-k2.5", "kimi-k2.5", std::nullopt},
      {"moonshot.kimi-k3", "kimi-k3", std::nullopt},
      {"qwen.qwen3-coder-30b-a3b-v1:0", "qwen3-coder-30b-a3b", std::nullopt},
      {"glm-4.7:latest", "glm-4.7", std::nullopt},
      {"openai/gpt-oss-120b", "gpt-oss-120b", std::nullopt},
      {"  custom:Claude-Haiku-5-5\t", "claude-haiku-5-5", std::nullopt},
      {"CUSTOM:GPT-6-Luna", "gpt-6-luna", std::nullopt},
      {"claude-opus-4-1:0", "claude-opus-4", std::nullopt},     // numeric version, single-digit tail
      {"claude-opus-4-1:beta", "claude-opus-4-1", std::nullopt},  // not numeric: the tail stays
      {"gpt-6-astra-20261001", "gpt-6-astra", std::nullopt},
      {"model-v", "model-v", std::nullopt},
      {"us.", "", "us."},
      {"anthropic.", "", std::nullopt},
      {"eu.mistral.", "", "eu."},
      {"u", "u", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(price_key(c.model), (PriceKey{c.key, c.region})) << c.model;
}

// The host must start with the full service label and end with the AWS domain, compared without
// case. Text that only contains these parts, or has more after the domain, does not count.
TEST(BedrockEndpoint, HostRule) {
  const struct {
    const char* address;
    bool bedrock;
  } cases[] = {
      {kBedrockUs, true},
      {"https://BEDROCK-runtime.eu-west-1.AmazonAWS.com/model", true},
      {"https://bedrock-mantle.us-east-1.api.aws/v1", true},
      {"https://bedrock.us-east-1.amazonaws.com", false},
      {"https://bedrock-runtime.amazonaws.com.evil.test", false},
      {"https://my-bedrock-runtime.amazonaws.com", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bedrock_endpoint(c.address), c.bedrock) << c.address;
}

TEST(RequestCost, Table) {
  const struct {
    const char* model;
    const char* address;
    // In order: input, output, cache reads, cache writes. Input is the total that already includes
    // both cache counts.
    Usage usage;
    // For the third case, 150000 input tokens are over the threshold: 100000 uncached at 0.5 give
    // 50000, 50000 cache reads at 0.05 give 2500 and 2000 output tokens at 2.5 give 5000, together
    // 57500. With 600 reads and 5000 writes on 1000 input tokens, only 400 writes remain to be
    // charged: 400 at 3.75 is 1500. An unknown model gives nullopt, not a cost of zero.
    std::optional<std::uint64_t> micros;
  } cases[] = {
      // Above the threshold the long prices apply to the whole request.
      {"claude-haiku-5-5", kOpen, {200000, 1000, 0, 0}, 102500},
      {"us.anthropic.claude-haiku-5-5", kBedrockUs, {200000, 1000, 0, 0}, 112750},
      // The cache-read price scales with the long input price (0.01 * 5).
      {"claude-haiku-5-5", kOpen, {150000, 2000, 50000, 0}, 57500},
      // Exactly at the threshold is not long.
      {"claude-haiku-5-5", kOpen, {100000, 0, 0, 0}, 10000},
      {"claude-sonnet-4-6", kOpen, {1000000, 10000, 400000, 100000}, 2145000},
      // No cache prices: cached tokens cost the input price.
      {"gpt-6-astra", kOpen, {300000, 1000, 100000, 100000}, 6075000},
      {"glm-4.7-flash", kOpen, {1, 0, 0, 0}, 0},
      {"gpt-6-luna", kOpen, {5, 0, 0, 0}, 1},
      // Cache reads clipped to the input, writes to what remains.
      {"claude-sonnet-4-6", kOpen, {1000, 0, 5000, 5000}, 300},
      {"claude-sonnet-4-6", kOpen, {1000, 0, 600, 5000}, 180 + 1500},
      // The regional factor: prefixed but not global, or unprefixed Anthropic, on Bedrock only.
      {"global.anthropic.claude-sonnet-4-6", kBedrockUs, {1000000, 0, 0, 0}, 3000000},
      {"claude-sonnet-4-6", kBedrockUs, {1000000, 0, 0, 0}, 3300000},
      {"eu.anthropic.claude-sonnet-4-6", kOpen, {1000000, 0, 0, 0}, 3000000},
      {"kimi-k3", kBedrockUs, {1000000, 0, 0, 0}, 3000000},
      {"us.moonshotai.kimi-k3", kBedrockUs, {1000000, 0, 0, 0}, 3300000},
      {" CUSTOM:Claude-Sonnet-4-6\n", kOpen, {1000000, 0, 0, 0}, 3000000},
      {"claude-unknown", kOpen, {1000, 1000, 0, 0}, std::nullopt},
      {"us.", kOpen, {1000, 1000, 0, 0}, std::nullopt},
      {"", kOpen, {1000, 1000, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_cost(c.model, c.address, c.usage), c.micros) << c.model;
}

// A cost beyond 64 bits must stop at the maximum, since wrapping round would report a small one.
// This needs a model whose price is at least 1 per million tokens.
TEST(RequestCost, HugeCountsSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(request_cost("claude-fable-5", kOpen, {0, kMax, 0, 0}), kMax);
  // Reads take up the whole input and leave no room for writes; adding the raw counts first would
  // overflow.
  EXPECT_EQ(request_cost("claude-fable-5", kOpen, {kMax, 0, kMax, kMax}), kMax);
}

}  // namespace
}  // namespace tessivar::prices
