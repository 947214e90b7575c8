// Secret scrubbing: one row per pattern (a match, a near miss), the secret
// forms people paste with a near miss each, markers the input brings left
// alone, `changed`, the content test, a long plain run scanned whole, and a
// text built to make a pattern backtrack that still returns promptly and
// fails closed.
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
      {"pem two blocks",
       "-----BEGIN EC PRIVATE KEY-----x-----END EC PRIVATE KEY----- mid "
       "-----BEGIN OPENSSH PRIVATE KEY-----y-----END OPENSSH PRIVATE KEY-----",
       M + " mid " + M},
      {"pem public key stays", "-----BEGIN PUBLIC KEY-----abc-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----abc-----END PUBLIC KEY-----"},
      {"pem lower-case label stays", "-----BEGIN rsa PRIVATE KEY-----x", "-----BEGIN rsa PRIVATE KEY-----x"},
      {"url password", "clone https://alice:hunter22@example.com/repo",
       "clone https://alice:" + M + "@example.com/repo"},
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

// The secret forms people actually paste, each with the part that must
// not survive and a near miss of the same shape that must stay as it is.
TEST(MemoryScrub, RealisticSecretFormsAreRemovedAndTheirNearMissesStay) {
  const std::string telegram = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsawX";
  struct Form {
    const char* form;
    std::string input;
    std::string secret;  // no part of the output holds it
    std::string near_miss;
  } forms[] = {
      {"PEM private key", "key: -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7x\n-----END RSA PRIVATE KEY-----",
       "MIIEowIBAAKCAQEA7x", "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----"},
      {"OpenSSH private key",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
       "b3BlbnNzaC1rZXktdjEAAAAA", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"},
      {"PGP private key block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGXyZ0wBCADmR2\n=tF3x\n-----END PGP PRIVATE KEY BLOCK----- kept",
       "lQOYBGXyZ0wBCADmR2",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBGXyZ0wBCAD\n-----END PGP PUBLIC KEY BLOCK-----"},
      {"URL password", "clone https://alice:hunter22x@example.com/repo", "hunter22x",
       "see https://alice@example.com/repo"},
      {"URL password with '/'", "postgres://app:pa/ss9word@db.internal:5432/app", "ss9word",
       "open http://localhost:3000/@vite/client"},
      {"URL password with '@'", "redis://admin:p@ssw0rd@cache.local:6379/0", "ssw0rd",
       "ssh://git@github.com:22/org/repo.git"},
      {"URL password without a user", "REDIS_URL=redis://:s3cretpass@127.0.0.1:6379", "s3cretpass",
       "redis://127.0.0.1:6379/0 and https://example.com:8443/users/@me"},
      {"assignment", "DB_PASSWORD=Tr0ub4dor&3", "Tr0ub4dor", "password_min_length = 12"},
      {"JSON key", R"({"api_key": "abcd1234efgh"})", "abcd1234efgh", R"({"api_version": "2024-06-01"})"},
      {"AWS secret in the environment", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "wJalrXUtnFEMI", "AWS_REGION=eu-central-1"},
      {"AWS secret key after \"secret\"", "aws secret wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "wJalrXUtnFEMI",
       "keep the secret santa list in notes.md"},
      {"api key and a space", "api key 3f9a8b7c6d5e4f3a2b1c", "3f9a8b7c6d5e4f3a2b1c",
       "rotate the api key every 90 days"},
      {"api key with a space, then a colon", "OpenAI api key: abcd1234wxyz", "abcd1234wxyz", "api key: n/a"},
      {"password after its name", "machine api.example.com login alice password s3cr3tPass9", "s3cr3tPass9",
       "password hashing uses argon2id"},
      {"token after its name", "the deploy token is 5f1e2d3c4b5a69788776", "5f1e2d3c4b5a69788776",
       "the token budget is 600"},
      {"bearer token", "Authorization: Bearer abcdef123456.ghij", "abcdef123456", "bearer abcdefghijklmnop"},
      {"HTTP Basic credentials", "curl -H 'Authorization: Basic dXNlcjpwYXNzd29yZA=='", "dXNlcjpwYXNzd29yZA",
       "Use HTTP Basic auth behind the proxy"},
      {"OpenAI project key", "sk-proj-AbCdEfGhIjKlMnOpQrSt1234", "AbCdEfGhIjKlMnOpQrSt1234",
       "task-abcdefghijklmnop1234"},
      {"Anthropic key", "ANTHROPIC sk-ant-api03-abcdefghijklmnopqrstu", "abcdefghijklmnopqrstu", "sk-abcdefghijklmno"},
      {"Stripe secret key", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc", "sk_prod_abcdefghij"},
      {"Stripe webhook secret", "whsec_abcdefghijklmnop1234", "abcdefghijklmnop1234", "whsec_short"},
      {"GitHub token", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrst", "ghx_abcdefghijklmnopqrst"},
      {"GitHub fine-grained token", "github_pat_11ABCDEFG_abcdefghijklmnop", "11ABCDEFG_abcdefghijklmnop",
       "github_patterns_are_documented"},
      {"GitLab token", "glpat-abcdefgh_ij-klmnop", "abcdefgh_ij-klmnop", "glpat-short"},
      {"AWS access key id", "AKIAIOSFODNN7EXAMPLE", "IOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLEX"},
      {"Slack bot token", "xoxb-1234567890-abcdefghij", "1234567890-abcdefghij", "xoxq-1234567890"},
      {"Slack app-level token", "xapp-1-A0123456789-1234567890123-abcdef0123", "A0123456789-1234567890123",
       "xapp-short"},
      {"Google API key", "AIzaSyA1234567890abcdefghijklmnopqrs", "SyA1234567890abcdefghijklmnopqrs", "AIza123"},
      {"Hugging Face token", "hf_abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstuvwxyz1234", "hf_short_name"},
      {"npm token", "npm_abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstuvwxyz1234",
       "npm_config_cache=/tmp/npm"},
      {"JSON Web Token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjEyMzR9.abcdefgh_-XY", "eyJzdWIiOjEyMzR9",
       "eyJhbGciOiJI.eyJzdWIi.abcdefg"},
      {"engine client secret", "quodex uses tsv-cli-0f8e2c1a-5b7d-4e3f-9a2b-1c0d9e8f7a6b", "0f8e2c1a-5b7d",
       "run tsv-cli-help for usage"},
      {"Telegram bot token", "bot " + telegram, "AAHdqTcvCH1vGWJx", "meeting 12:30:45 in room 123456:ab"},
      {"Telegram bot token in an API path", "https://api.telegram.org/bot" + telegram + "/sendMessage",
       "AAHdqTcvCH1vGWJx", "https://api.telegram.org/bots/api"},
  };
  static_assert(std::size(forms) == 34);
  for (const auto& f : forms) {
    auto r = scrub_secrets(f.input);
    EXPECT_EQ(r.text.find(f.secret), std::string::npos) << f.form << ": " << r.text;
    EXPECT_NE(r.text.find(M), std::string::npos) << f.form << ": " << r.text;
    EXPECT_TRUE(r.changed) << f.form;
    auto kept = scrub_secrets(f.near_miss);
    EXPECT_EQ(kept.text, f.near_miss) << f.form;
    EXPECT_FALSE(kept.changed) << f.form;
  }
  // What stands around a secret stays: the URL's scheme, user and host, a
  // header's name, the words after a key block.
  EXPECT_EQ(scrub_secrets("redis://:s3cretpass@127.0.0.1:6379").text, "redis://:" + M + "@127.0.0.1:6379");
  EXPECT_EQ(scrub_secrets("postgres://app:pa/ss9word@db:5432/app").text, "postgres://app:" + M + "@db:5432/app");
  EXPECT_EQ(scrub_secrets("Authorization: Basic dXNlcjpwYXNzd29yZA==").text, "Authorization: Basic " + M);
  EXPECT_EQ(scrub_secrets("-----BEGIN PGP PRIVATE KEY BLOCK-----\nx\n-----END PGP PRIVATE KEY BLOCK----- kept").text,
            M + " kept");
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
      {"", false},        {M + " " + M, false},  {"!!! ... --- ???", false},
      {M + " ok", false}, {"Bearer " + M, true}, {"abc", true},
      {"ab1", true},      {"ñçü", true},         {"日本語", true},
      {"١٢٣", true},      {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_content(c.text), c.content) << c.text;
}

TEST(MemoryScrub, RunawayTextReturnsPromptlyAndFailsClosed) {
  // Each word starts a name the assignment row follows to the end of the
  // text before it gives up there: the square of the length in all.
  std::string text;
  while (text.size() < 64 * 1024 - 7) text += "secret.";
  auto start = std::chrono::steady_clock::now();
  auto r = scrub_secrets(text);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(r.text, M);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(has_content(r.text));
}

// An unbroken run of letters is ordinary text, however long, up to the
// scan limit: it is scanned whole, not taken for a runaway.
TEST(MemoryScrub, LongUnbrokenRunIsNoRunaway) {
  for (std::size_t length : {std::size_t{20'000}, std::size_t{64 * 1024}}) {
    std::string text(length, 'a');
    auto start = std::chrono::steady_clock::now();
    auto r = scrub_secrets(text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << length;
    EXPECT_EQ(r.text, text) << length;
    EXPECT_FALSE(r.changed) << length;
  }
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
