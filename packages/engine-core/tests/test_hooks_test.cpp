/*
 * Checks how variables in the environment replace built-in settings when TESSIVAR_TEST_HOOKS is
 * defined, and that the address and the host list ignore them when it is not. Each table case sets
 * its variable through ScopedEnv for one round of the loop, calls the lookup and compares. A
 * nullopt reaches ScopedEnv as a null pointer, which keeps "not set" apart from "set to nothing".
 */
#include "base/test_hooks.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace tessivar::test_hooks {
namespace {

using testing::ScopedEnv;

constexpr const char* kBuiltIn = "https://releases.example.com/catalog.json";

#ifdef TESSIVAR_TEST_HOOKS
// The first rule that applies wins: a filled address is used even with offline at "1", an empty
// one counts as none and lets offline decide, and offline at "0" acts as if it were not set.
TEST(TestHooks, NamedAddressThenOfflineThenBuiltIn) {
  const struct {
    std::optional<std::string> url, offline;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:4321/c.json", "1", "http://127.0.0.1:4321/c.json"},
      {"", "1", std::string(kOfflineAddress)},
      {std::nullopt, "1", std::string(kOfflineAddress)},
      {std::nullopt, "0", kBuiltIn},
      {std::nullopt, std::nullopt, kBuiltIn},
  };
  for (const auto& c : cases) {
    ScopedEnv url("TESSIVAR_TEST_URL_CATALOG", c.url ? c.url->c_str() : nullptr);
    ScopedEnv offline("TESSIVAR_TEST_OFFLINE", c.offline ? c.offline->c_str() : nullptr);
    // The dash stands for nullopt, so a failing case without a value can be told from one with an
    // empty value.
    EXPECT_EQ(build_url("CATALOG", kBuiltIn), c.expected) << c.url.value_or("-") << " " << c.offline.value_or("-");
  }
}

// The whole text must be a number from 1 to 65535, otherwise the caller's 48500 stays. 65536 would
// wrap to 0 in 16 bits, and "9x" and "-9" are refused although they hold a 9.
TEST(TestHooks, FixedPortTakesOnlyAPortNumber) {
  const struct {
    std::optional<std::string> text;
    std::uint16_t expected;
  } cases[] = {
      {"9", 9},     {"65535", 65535}, {std::nullopt, 48500}, {"", 48500},
      {"0", 48500}, {"65536", 48500}, {"9x", 48500},         {"-9", 48500},
  };
  for (const auto& c : cases) {
    ScopedEnv port("TESSIVAR_TEST_PORT_RUNTIME", c.text ? c.text->c_str() : nullptr);
    EXPECT_EQ(fixed_port("RUNTIME", 48500), c.expected) << c.text.value_or("-");
  }
}

// A value is no address: offline leaves it alone, and an empty one counts.
TEST(TestHooks, BuildValueWheneverSet) {
  ScopedEnv offline("TESSIVAR_TEST_OFFLINE", "1");
  const struct {
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {{"abc", "abc"}, {"", ""}, {std::nullopt, "built"}};
  for (const auto& c : cases) {
    ScopedEnv value("TESSIVAR_TEST_ANALYTICS_TOKEN", c.text ? c.text->c_str() : nullptr);
    EXPECT_EQ(build_value("ANALYTICS_TOKEN", "built"), c.expected) << c.text.value_or("-");
  }
}

// Entries are compared without regard to case or to blanks around the commas. Neither a parent
// domain nor a longer name that ends in an entry matches, and an empty host does not match the
// empty piece that a stray comma leaves.
TEST(TestHooks, PublicTestHostsAreAListOfWholeNames) {
  const struct {
    std::optional<std::string> list;
    std::string host;
    bool expected;
  } cases[] = {
      {"api.one.example.com", "api.one.example.com", true},
      {"a.example.com, API.One.Example.com ,b.example.com", "api.one.example.com", true},
      {"api.one.example.com", "one.example.com", false},
      {"api.one.example.com", "xapi.one.example.com", false},
      {"api.one.example.com,", "", false},
      {",,", "", false},
      {"", "api.one.example.com", false},
      {std::nullopt, "api.one.example.com", false},
  };
  for (const auto& c : cases) {
    ScopedEnv hosts("TESSIVAR_TEST_PUBLIC_HOSTS", c.list ? c.list->c_str() : nullptr);
    EXPECT_EQ(public_test_host(c.host), c.expected) << c.list.value_or("-") << " " << c.host;
  }
}
#else
// Both variables hold values that would win in a build with hooks.
TEST(TestHooks, ReleaseBuildKeepsTheBuiltInAddress) {
  ScopedEnv url("TESSIVAR_TEST_URL_CATALOG", "http://127.0.0.1:4321/c.json");
  ScopedEnv offline("TESSIVAR_TEST_OFFLINE", "1");
  EXPECT_EQ(build_url("CATALOG", kBuiltIn), kBuiltIn);
}

// This list and host give true in a build with hooks.
TEST(TestHooks, ReleaseBuildHasNoPublicTestHosts) {
  ScopedEnv hosts("TESSIVAR_TEST_PUBLIC_HOSTS", "api.one.example.com");
  EXPECT_FALSE(public_test_host("api.one.example.com"));
}
#endif

}  // namespace
}  // namespace tessivar::test_hooks
