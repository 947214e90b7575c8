#include "base/test_hooks.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessivar::test_hooks {
namespace {

using testing::ScopedEnv;

constexpr const char* kBuiltIn = "https://releases.example.com/catalog.json";

#ifdef TESSIVAR_TEST_HOOKS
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
    EXPECT_EQ(build_url("CATALOG", kBuiltIn), c.expected) << c.url.value_or("-") << " " << c.offline.value_or("-");
  }
}
#else
TEST(TestHooks, ReleaseBuildKeepsTheBuiltInAddress) {
  ScopedEnv url("TESSIVAR_TEST_URL_CATALOG", "http://127.0.0.1:4321/c.json");
  ScopedEnv offline("TESSIVAR_TEST_OFFLINE", "1");
  EXPECT_EQ(build_url("CATALOG", kBuiltIn), kBuiltIn);
}
#endif

}  // namespace
}  // namespace tessivar::test_hooks
