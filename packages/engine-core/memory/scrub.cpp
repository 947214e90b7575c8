#include "memory/scrub.hpp"

#include "base/utf8.hpp"
#include "memory/regex.hpp"
#include "memory/unicode.hpp"

#include <array>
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
  std::string_view pattern;
  std::string_view replacement;
};

// In the order they run; each row sees the text the rows before it left.
constexpr std::array<Row, 16> kRows{{
    // RFC 7468 private-key boundaries; an unended block runs to the end.
    {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|$))", kWhole},
    {R"((?i)\b([a-z][a-z0-9+.\-]*://[^\s:/@]+:)[^\s@/]+@)", "${1}[secret removed]@"},
    {R"((?i)\b([a-z0-9_.\-]*(?:secret|token|passw(?:or)?d|pwd|api[_\-]?key|private[_\-]?key|access[_\-]?key|client[_\-]?secret)[a-z0-9_.\-]*["']?\s*[:=]\s*)["']?[^\s"',;]{4,}["']?)",
     "${1}[secret removed]"},
    {R"(\bBearer\s+[A-Za-z0-9._~+/=\-]{12,})", "Bearer [secret removed]"},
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
    // Slack bot, app, user, refresh and workspace tokens.
    {R"(\bxox[abprs]-[A-Za-z0-9\-]{10,})", kWhole},
    // Google API keys.
    {R"(\bAIza[A-Za-z0-9_\-]{30,})", kWhole},
    // Hugging Face access tokens.
    {R"(\bhf_[A-Za-z0-9]{30,})", kWhole},
    // npm access tokens.
    {R"(\bnpm_[A-Za-z0-9]{30,})", kWhole},
    // Compact JSON Web Tokens: base64url of '{"' and a letter begins "eyJ".
    {R"(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})", kWhole},
}};

struct Compiled {
  regex::Pattern pattern;
  std::string_view replacement;
};

// Built once, by whichever thread comes first; the others wait for it.
const std::vector<Compiled>& table() {
  static const std::vector<Compiled> rows = [] {
    std::vector<Compiled> out;
    for (const Row& row : kRows) {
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
