/*
 * Rewrites a streaming request body in place, sizes its prompt, and folds the two providers'
 * report fields into one UsageCounts. The functions share no state and each reads JSON through
 * lookups that allow for missing members.
 */
#include "usage/request.hpp"

#include "base/ascii.hpp"
#include "base/saturating.hpp"
#include "json/members.hpp"
#include "json/value.hpp"

#include <algorithm>

namespace tessivar::usage {

using json::member;
using json::unsigned_member;

namespace {

// A missing member, the number 1 and the string "true" all count as false, so get<bool> runs only
// on a real boolean.
bool is_true(const nlohmann::json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

}  // namespace

bool ask_stream_usage(nlohmann::json& body) {
  const nlohmann::json* stream = member(body, "stream");
  if (!is_true(stream)) return false;
  auto options = body.find("stream_options");
  if (options != body.end() && options->is_object()) {
    // An include_usage of false is overwritten with true, while the other stream options stay as
    // they were.
    if (is_true(member(*options, "include_usage"))) return false;
    (*options)["include_usage"] = true;
    return true;
  }
  // Also replaces a stream_options that is present but not an object, such as null.
  body["stream_options"] = nlohmann::json{{"include_usage", true}};
  return true;
}

std::uint64_t prompt_size(const nlohmann::json& body) {
  if (!body.is_object()) return 0;
  std::uint64_t bytes = 0;
  std::string text;
  for (const char* key : {"messages", "prompt", "tools"}) {
    const nlohmann::json* m = member(body, key);
    if (m == nullptr || m->is_null()) continue;
    text.clear();
    json::append_compact(text, *m);
    bytes = saturating::add(bytes, text.size());
  }
  // Integer division rounds down: 4003 bytes give 1000, and 3 bytes give 0.
  return bytes / 4;
}

bool mentions_stream_options(std::string_view error_text) {
  std::string lower = ascii::lower(error_text);
  return lower.find("stream_options") != std::string::npos || lower.find("include_usage") != std::string::npos;
}

std::optional<UsageCounts> read_provider_usage(const nlohmann::json& usage) {
  if (!usage.is_object()) return std::nullopt;
  auto prompt = unsigned_member(usage, "prompt_tokens");
  auto input_tokens = unsigned_member(usage, "input_tokens");
  // The test is for presence, so a report of zero tokens is still a report.
  if (!prompt && !input_tokens) return std::nullopt;
  auto anthropic_read = unsigned_member(usage, "cache_read_input_tokens");
  auto openai_read = unsigned_member(json::member_or_null(usage, "prompt_tokens_details"), "cached_tokens");

  UsageCounts c;
  c.cache_read = openai_read ? *openai_read : anthropic_read.value_or(0);
  // Set before c.input, which may add it: input_tokens 10, cache read 200 and cache write 50 give
  // an input of 260.
  c.cache_write = unsigned_member(usage, "cache_creation_input_tokens").value_or(0);
  // The OpenAI prompt count holds the cached tokens already; the Anthropic
  // input count leaves both cache parts out. Sums saturate: these are the
  // provider's figures.
  c.input =
      prompt ? *prompt : saturating::add(saturating::add(*input_tokens, anthropic_read.value_or(0)), c.cache_write);
  auto completion = unsigned_member(usage, "completion_tokens");
  c.output = completion ? *completion : unsigned_member(usage, "output_tokens").value_or(0);
  c.reasoning =
      unsigned_member(json::member_or_null(usage, "completion_tokens_details"), "reasoning_tokens").value_or(0);
  // The caps need the final totals, so they come last; 120 cached tokens of a 100 token input
  // become 100.
  c.cache_read = std::min(c.cache_read, c.input);
  c.cache_write = std::min(c.cache_write, c.input);
  c.reasoning = std::min(c.reasoning, c.output);
  return c;
}

}  // namespace tessivar::usage
