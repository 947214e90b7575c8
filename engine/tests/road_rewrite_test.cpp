// The local runtime's body rewrite.
#include "road/rewrite.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::road {
namespace {

TEST(RewriteForLocal, Table) {
  struct Case {
    std::string_view body;
    std::optional<std::string> effort;
    std::string_view expected;
  };
  // Switched-off thinking wins over the effort given: "high" becomes "none". Switched-on thinking
  // leaves the effort to decide, and the kwargs go even when they are not an object. "xhigh" and
  // "max" come down to "high"; "off" and no effort become "none". A body that is not an object
  // stays as it is.
  const Case cases[] = {
      {R"({"model": "x", "chat_template_kwargs": {"enable_thinking": false}})", "high",
       R"({"model":"tessivar/active","reasoning_effort":"none"})"},
      {R"({"chat_template_kwargs": {"enable_thinking": true}, "messages": []})", "high",
       R"({"messages":[],"model":"tessivar/active","reasoning_effort":"high"})"},
      {R"({"chat_template_kwargs": 3})", "xhigh", R"({"model":"tessivar/active","reasoning_effort":"high"})"},
      {R"({})", "max", R"({"model":"tessivar/active","reasoning_effort":"high"})"},
      {R"({})", "off", R"({"model":"tessivar/active","reasoning_effort":"none"})"},
      {R"({})", std::nullopt, R"({"model":"tessivar/active","reasoning_effort":"none"})"},
      {R"({})", "low", R"({"model":"tessivar/active","reasoning_effort":"low"})"},
      {R"({"tools": [{"type": "function"}]})", "low",
       R"({"model":"tessivar/active","reasoning_effort":"low","tools":[{"type":"function"}]})"},
      {R"([1])", "low", R"([1])"},
  };
  for (const Case& c : cases) {
    auto body = nlohmann::json::parse(c.body);
    rewrite_for_local(body, "tessivar/active", c.effort);
    // The rewrite works in place, and dump() writes object keys in sorted order without spaces, so
    // the expected texts list their keys alphabetically.
    EXPECT_EQ(body.dump(), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace tessivar::road
