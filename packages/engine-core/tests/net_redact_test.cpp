#include "net/redact.hpp"

#include <gtest/gtest.h>

namespace tessivar::net {
namespace {

TEST(Redact, SecretsNeverSurvive) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Authorization: Bearer abc.DEF-123_x", "Authorization: Bearer [redacted]"},
      {"bearer tok", "bearer [redacted]"},
      {"GET https://api.telegram.org/bot123456:AA-bb_CC/getUpdates failed",
       "GET https://api.telegram.org/bot[redacted]/getUpdates failed"},
      {"https://h/cb?access_token=s3cr3t&state=1", "https://h/cb?access_token=[redacted]&state=1"},
      {"https://h/cb#state=1&access_token=s3cr3t", "https://h/cb#state=1&access_token=[redacted]"},
      {"key sk-proj-abcdefghijk rejected", "key sk-[redacted] rejected"},
      {"https://h/v1/sk-proj-abcdefghijk/models", "https://h/v1/sk-[redacted]/models"},
      {"tsv-cli-6f1c2a9e-4b7d-4e0a-9c3f-1a2b3c4d5e6f refused", "tsv-cli-[redacted] refused"},
      {"https://h/keys/tsv-cli-6f1c2a9e-4b7d/x", "https://h/keys/tsv-cli-[redacted]/x"},
      {"https://user:pa55@host.example/path", "https://[redacted]@host.example/path"},
      {"proxy http://a@b@proxy:3128 down", "proxy http://[redacted]@proxy:3128 down"},
      // Look-alikes stay.
      {"/bottle/of/water", "/bottle/of/water"},
      {"task-sk-abc and sk-short", "task-sk-abc and sk-short"},
      {"mytsv-cli-abc and tsv-cli-", "mytsv-cli-abc and tsv-cli-"},
      {"mail me at user@example.com", "mail me at user@example.com"},
      {"https://host.example/a@b", "https://host.example/a@b"},
      {"Could not connect to server", "Could not connect to server"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, ControlCharactersAreEscapedAndBrokenBytesReplaced) {
  EXPECT_EQ(escape_controls("a\r\n1 forged line\x1b[0m\x7f\t"), "a\\x0d\\x0a1 forged line\\x1b[0m\\x7f\\x09");
  EXPECT_EQ(escape_controls("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(escape_controls(std::string_view("nul\0end", 7)), "nul\\x00end");
}

}  // namespace
}  // namespace tessivar::net
