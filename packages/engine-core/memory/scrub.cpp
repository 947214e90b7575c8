#include "memory/scrub.hpp"

#include "base/programs.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "memory/regex.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tessivar::memory::scrub {
namespace {

// A marker the input brings becomes this one private-use character while
// the rows run, so no row takes it for a value and it is never scrubbed
// twice.
constexpr std::string_view kShield = "\xEE\x80\x80";  // U+E000

constexpr std::string_view kWhole = "[secret removed]";

struct Row {
  std::string pattern;
  std::string_view replacement;
};

// The names a secret goes by, for the two rows that find a value by its
// name; a name may be written with a space ("api key").
constexpr std::string_view kSecretName =
    R"((?:secret|token|passw(?:or)?d|pwd|(?:api|access|private|secret)[ _\-]?key|client[ _\-]?secret))";

// The engine's own client secrets begin with the prefix the registry gives
// them; the row below spells it out.
static_assert(programs::kClientSecretPrefix == "tsv-cli-");

// In the order they run; each row sees the text the rows before it left.
std::vector<Row> scrub_rows() {
  const std::string name(kSecretName);
  return {
      // RFC 7468 private-key boundaries, and OpenPGP's armoured private key
      // blocks; an unended block runs to the end.
      {R"(-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----|$))",
       kWhole},
      // A password in a URL, with or without a user name. It may hold '/'
      // and '@': it runs to the authority's last '@', the one a host
      // without '@' follows. Digits and then '/' after the colon are a
      // port, not a password.
      {R"((?i)\b([a-z][a-z0-9+.\-]*://[^\s:/@]*:)(?![0-9]{1,5}[/?#])\S+@(?=[^\s@/?#]*(?:[/?#\s]|$)))",
       "${1}[secret removed]@"},
      // An assignment to a secret's name.
      {R"((?i)\b([a-z0-9_.\-]*)" + name + R"([a-z0-9_.\-]*["']?\s*[:=]\s*)["']?[^\s"',;]{4,}["']?)",
       "${1}[secret removed]"},
      // A secret's name and then its value, with only white space (or "is")
      // between: the value must look like a key (eight or more characters,
      // a letter and a digit among them), so prose after the name stays.
      // Brackets end a value, so the words of a marker an earlier row wrote
      // ("[secret removed]@host:5432") are never taken for a name and value.
      {R"((?i)\b([a-z0-9_.\-]*)" + name +
           R"((?:\s+is)?\s+)(?=[^\s"',;\[\]]*[0-9])(?=[^\s"',;\[\]]*[a-z])[a-z0-9][^\s"',;\[\]]{7,})",
       "${1}[secret removed]"},
      {R"(\bBearer\s+[A-Za-z0-9._~+/=\-]{12,})", "Bearer [secret removed]"},
      // HTTP Basic credentials: the base64 of user:password.
      {R"((?i)\b(authorization["']?\s*[:=]\s*["']?basic\s+)[a-z0-9+/]{8,}={0,2})", "${1}[secret removed]"},
      // OpenAI and Anthropic secret keys.
      {R"(\bsk-(?:ant-|proj-)?[A-Za-z0-9_\-]{16,})", kWhole},
      // Stripe secret, restricted and publishable keys, live or test.
      {R"(\b(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,})", kWhole},
      // Stripe webhook signing secrets.
      {R"(\bwhsec_[A-Za-z0-9]{16,})", kWhole},
      // GitHub personal, OAuth, user-to-server, server-to-server and refresh tokens.
      {R"(\bgh[pousr]_[A-Za-z0-9]{20,})", kWhole},
      // GitHub fine-grained personal access tokens.
      {R"(\bgithub_pat_[A-Za-z0-9_]{20,})", kWhole},
      // GitLab personal access tokens.
      {R"(\bglpat-[A-Za-z0-9_\-]{16,})", kWhole},
      // AWS access key ids, long-term and temporary.
      {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", kWhole},
      // Slack bot, app, user, refresh and workspace tokens, and app-level tokens.
      {R"(\b(?:xox[abprs]|xapp)-[A-Za-z0-9\-]{10,})", kWhole},
      // Google API keys.
      {R"(\bAIza[A-Za-z0-9_\-]{30,})", kWhole},
      // Hugging Face access tokens.
      {R"(\bhf_[A-Za-z0-9]{30,})", kWhole},
      // npm access tokens.
      {R"(\bnpm_[A-Za-z0-9]{30,})", kWhole},
      // The engine's client secrets.
      {R"(\btsv-cli-[A-Za-z0-9_\-]{16,})", kWhole},
      // Telegram bot tokens, alone or in the /bot<token>/ of an API path.
      {R"((?:\b|(?<=/bot))[0-9]{5,12}:[A-Za-z0-9_\-]{30,})", kWhole},
      // Compact JSON Web Tokens: base64url of '{"' and a letter begins "eyJ".
      {R"(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})", kWhole},
  };
}

struct Compiled {
  regex::Pattern pattern;
  std::string_view replacement;
};

// Built once, by whichever thread comes first; the others wait for it.
const std::vector<Compiled>& table() {
  static const std::vector<Compiled> rows = [] {
    std::vector<Compiled> out;
    for (const Row& row : scrub_rows()) {
      auto p = regex::Pattern::compile(row.pattern);
      if (!p) {
        std::fputs("scrub pattern\n", stderr);
        std::fflush(nullptr);
        std::abort();
      }
      out.push_back({std::move(*p), row.replacement});
    }
    return out;
  }();
  return rows;
}

std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
}

Scrubbed closed(std::string_view input) { return {std::string(kMarker), input != kMarker}; }

}  // namespace

Scrubbed scrub_secrets(std::string_view input) {
  std::string text = replace_every(input, kMarker, kShield);
  if (text.size() > regex::kMaxSubject) return closed(input);
  for (const Compiled& row : table()) {
    auto replaced = row.pattern.replace_all(text, row.replacement);
    if (!replaced) return closed(input);
    if (*replaced) text = std::move(**replaced);
    // A row's markers may grow the text past what the next row may scan.
    if (text.size() > regex::kMaxSubject) return closed(input);
  }
  std::string out = replace_every(text, kShield, kMarker);
  bool changed = out != input;
  return {std::move(out), changed};
}

bool has_content(std::string_view text) {
  std::string rest = replace_every(text, kMarker, "");
  int count = 0;
  for (std::size_t i = 0; i < rest.size() && count < 3;) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(rest, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (unicode::is_alnum(cp)) ++count;
    i += n;
  }
  return count >= 3;
}

}  // namespace tessivar::memory::scrub
