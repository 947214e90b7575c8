// Secret scrubbing: one row per pattern (a match, a near miss), markers the
// input brings left alone, `changed`, the content test, and a text built to
// make a pattern backtrack that still returns promptly and fails closed.
#include "memory/scrub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tessivar::memory::scrub {
namespace {

struct ScrubCase {
  const char* name;
  std::string in;
  std::string out;
};

const std::string M = "[secret removed]";

TEST(MemoryScrub, EachPatternReplacesItsSecretAndSparesNearMisses) {
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nAmEwggJdAgEAAoGBAK\n";
  const ScrubCase cases[] = {
      {"pem block", "key: -----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "-----END RSA PRIVATE KEY----- done",
       "key: " + M + " done"},
      {"pem unended runs to the end", "a -----BEGIN PRIVATE KEY-----\n" + pem_body + "tail", "a " + M},
      {"pem two blocks", "-----BEGIN EC PRIVATE KEY-----x-----END EC PRIVATE KEY----- mid "
                         "-----BEGIN OPENSSH PRIVATE KEY-----y-----END OPENSSH PRIVATE KEY-----",
       M + " mid " + M},
      {"pem public key stays", "-----BEGIN PUBLIC KEY-----abc-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----abc-----END PUBLIC KEY-----"},
      {"pem lower-case label stays", "-----BEGIN rsa PRIVATE KEY-----x", "-----BEGIN rsa PRIVATE KEY-----x"},
      {"url password", "clone https://alice:hunter22@example.com/repo", "clone https://alice:" + M + "@example.com/repo"},
      {"url scheme any case", "DB=Postgres://u:p4ss@db:5432/x", "DB=Postgres://u:" + M + "@db:5432/x"},
      {"url without password", "see https://alice@example.com/x", "see https://alice@example.com/x"},
      {"assignment", "api_key = \"abcd1234\" and more", "api_key = " + M + " and more"},
      {"assignment keeps name and quote", "\"client_secret\": 'zyxw'", "\"client_secret\": " + M},
      {"assignment any case", "DB_PASSWORD=Tr0ub4dor", "DB_PASSWORD=" + M},
      {"assignment colon", "github.token: abcdefgh", "github.token: " + M},
      {"assignment short value kept", "password=abc", "password=abc"},
      {"assignment unrelated name", "username=alice1234", "username=alice1234"},
      {"bearer", "Authorization: Bearer abcdefghijkl.mn", "Authorization: Bearer " + M},
      {"bearer spaces become one", "Bearer \t  abcdefghijklmnop", "Bearer " + M},
      {"bearer lower case stays", "bearer abcdefghijklmnop", "bearer abcdefghijklmnop"},
      {"bearer short stays", "Bearer abcdefghijk", "Bearer abcdefghijk"},
      {"openai", "key sk-abcdefghijklmnop1234 ok", "key " + M + " ok"},
      {"openai project", "sk-proj-ABCDEFGHIJKLMNOP_-12", M},
      {"anthropic", "sk-ant-api03-abcdefghijklmnopqrstu", M},
      {"sk short stays", "sk-abcdefghijklmno", "sk-abcdefghijklmno"},
      {"sk inside a word stays", "task-abcdefghijklmnop1234", "task-abcdefghijklmnop1234"},
      {"stripe live", "sk_live_abcdefghij", M},
      {"stripe restricted test", "rk_test_0123456789AB", M},
      {"stripe publishable", "pk_live_ABCDEFGHIJ", M},
      {"stripe other mode stays", "sk_prod_abcdefghij", "sk_prod_abcdefghij"},
      {"stripe short stays", "sk_live_abcdefghi", "sk_live_abcdefghi"},
      {"webhook secret", "whsec_abcdefghijklmnop", M},
      {"webhook short stays", "whsec_abcdefghijklmno", "whsec_abcdefghijklmno"},
      {"github classic", "ghp_abcdefghijklmnopqrst", M},
      {"github oauth", "gho_ABCDEFGHIJKLMNOPQRST", M},
      {"github user", "ghu_abcdefghijklmnopqrst", M},
      {"github server", "ghs_abcdefghijklmnopqrst", M},
      {"github refresh", "ghr_abcdefghijklmnopqrst", M},
      {"github other letter stays", "ghx_abcdefghijklmnopqrst", "ghx_abcdefghijklmnopqrst"},
      {"github short stays", "ghp_abcdefghijklmnopqrs", "ghp_abcdefghijklmnopqrs"},
      {"github fine-grained", "github_pat_11ABCDEFG_abcdefghijk", M},
      {"github fine-grained short stays", "github_pat_abcdefghijklmnopqrs", "github_pat_abcdefghijklmnopqrs"},
      {"gitlab", "glpat-abcdefgh_ij-klmn", M},
      {"gitlab short stays", "glpat-abcdefghijklmno", "glpat-abcdefghijklmno"},
      {"aws long-term", "AKIAIOSFODNN7EXAMPLE", M},
      {"aws temporary", "id ASIAIOSFODNN7EXAMPLE.", "id " + M + "."},
      {"aws one more character stays", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
      {"aws lower case stays", "AKIAiosfodnn7example", "AKIAiosfodnn7example"},
      {"slack bot", "xoxb-1234567890-abc", M},
      {"slack workspace", "xoxs-abcdefghij", M},
      {"slack other kind stays", "xoxq-1234567890", "xoxq-1234567890"},
      {"google", "AIzaSyA1234567890abcdefghijklmnopqrs", M},
      {"google short stays", "AIza123456789012345678901234567", "AIza123456789012345678901234567"},
      {"hugging face", "hf_abcdefghijklmnopqrstuvwxyz1234", M},
      {"hugging face short stays", "hf_abcdefghijklmnopqrstuvwxyz123", "hf_abcdefghijklmnopqrstuvwxyz123"},
      {"npm", "npm_abcdefghijklmnopqrstuvwxyz1234", M},
      {"npm short stays", "npm_abcdefghijklmnopqrstuvwxyz", "npm_abcdefghijklmnopqrstuvwxyz"},
      {"jwt", "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjEyMzR9.abcdefgh_-XY", "t=" + M},
      {"jwt short part stays", "eyJhbGciOiJI.eyJzdWIi.abcdefg", "eyJhbGciOiJI.eyJzdWIi.abcdefg"},
  };
  for (const auto& c : cases) {
    auto r = scrub_secrets(c.in);
    EXPECT_EQ(r.text, c.out) << c.name;
    EXPECT_EQ(r.changed, c.in != c.out) << c.name;
  }
}

TEST(MemoryScrub, MarkersOfTheInputAreShielded) {
  const char* kept[] = {
      "password=[secret removed]",                // the marker is no four-character value
      "token: '[secret removed]' stays as it is",
      "[secret removed][secret removed]",
      "no secret here, just words",
      "",
  };
  for (const char* text : kept) {
    auto r = scrub_secrets(text);
    EXPECT_EQ(r.text, text);
    EXPECT_FALSE(r.changed) << text;
  }
  // A later row sees the markers earlier rows wrote, not those of the input.
  auto r = scrub_secrets("secret=\"[secret removed]\" Bearer abcdefghijklmnop");
  EXPECT_EQ(r.text, "secret=\"[secret removed]\" Bearer " + M);
  EXPECT_TRUE(r.changed);
}

TEST(MemoryScrub, HasContentCountsLettersAndDigitsOutsideMarkers) {
  struct Case {
    std::string text;
    bool content;
  } cases[] = {
      {"", false},
      {M + " " + M, false},
      {"!!! ... --- ???", false},
      {M + " ok", false},
      {"Bearer " + M, true},
      {"abc", true},
      {"ab1", true},
      {"ñçü", true},
      {"日本語", true},
      {"١٢٣", true},
      {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_content(c.text), c.content) << c.text;
}

TEST(MemoryScrub, RunawayTextReturnsPromptlyAndFailsClosed) {
  std::string text;
  while (text.size() < 64 * 1024 - 2) text += "a.";
  auto start = std::chrono::steady_clock::now();
  auto r = scrub_secrets(text);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(r.text, M);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(has_content(r.text));
}

TEST(MemoryScrub, TextPastTheScanLimitFailsClosed) {
  std::string text(64 * 1024 + 1, 'w');
  auto r = scrub_secrets(text);
  EXPECT_EQ(r.text, M);
  EXPECT_TRUE(r.changed);
}

TEST(MemoryScrub, LongOrdinaryTextIsScannedWhole) {
  std::string text;
  while (text.size() < 60 * 1024) text += "The deploy script reads config.yaml before it starts; keep it short. ";
  text += "token=abcdefgh";
  auto r = scrub_secrets(text);
  ASSERT_TRUE(r.changed);
  EXPECT_TRUE(r.text.ends_with("token=" + M));
  EXPECT_EQ(r.text.size(), text.size() - 8 + M.size());
}

}  // namespace
}  // namespace tessivar::memory::scrub
