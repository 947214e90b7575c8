#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tessivar::net {
namespace {

struct UrlCase {
  const char* input;
  const char* base;
  bool ok;
  const char* href;
  const char* hostname;
  const char* port;
  const char* pathname;
  const char* search;
  const char* hash;
};

// Expected values come from a browser-grade parser (Node's URL), so the
// table holds the rules rather than our reading of them.
constexpr UrlCase kCases[] = {
#include "data/url_table.inc"
};

std::string search_of(const Url& u) { return u.query() && !u.query()->empty() ? "?" + *u.query() : ""; }
std::string hash_of(const Url& u) { return u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : ""; }

// Where libidn2 is stricter than a browser, on labels that are not plain
// ASCII: IDNA2008 disallows symbols and emoji (U+2603, U+1F600, also in
// their Punycode form) that UTS #46 accepts, libidn2 always checks hyphens
// at a label's ends, and it applies the Bidi rule to a label of one
// Arabic-Indic digit. We refuse such names, which fails closed.
bool known_difference(std::string_view input) {
  return input == "http://\u2603.net/" || input == "http://x.\U0001F600/" || input == "http://b\u00fccher-.de/" ||
         input == "http://\u0662.example/" || input == "http://xn--n3h.net/";
}

TEST(Url, MatchesTheReferenceParser) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("input: ") + c.input + (c.base ? std::string(" base: ") + c.base : ""));
    if (known_difference(c.input)) {
      EXPECT_FALSE(Url::parse(c.input));
      continue;
    }
    std::optional<Url> base;
    if (c.base) {
      auto b = Url::parse(c.base);
      ASSERT_TRUE(b);
      base = *b;
    }
    auto u = Url::parse(c.input, base ? &*base : nullptr);
    ASSERT_EQ(u.ok(), c.ok) << (u ? u->href() : std::string(url_error_text(u.error())));
    if (!c.ok) continue;
    EXPECT_EQ(u->href(), c.href);
    std::string hostname = u->host();
    EXPECT_EQ(hostname, c.hostname);
    EXPECT_EQ(u->port() ? std::to_string(*u->port()) : "", c.port);
    EXPECT_EQ(u->path(), c.pathname);
    EXPECT_EQ(search_of(*u), c.search);
    EXPECT_EQ(hash_of(*u), c.hash);
  }
}

TEST(Url, FailuresNameTheirCause) {
  struct {
    const char* input;
    UrlError error;
  } cases[] = {
      {"example.com", UrlError::kRelativeWithoutBase},
      {"http://user@/", UrlError::kEmptyHost},
      {"http://example.com:65536/", UrlError::kInvalidPort},
      {"http://1.2.3.256/", UrlError::kInvalidIpv4},
      {"http://[1::2::3]/", UrlError::kInvalidIpv6},
      {"http://a<b.com/", UrlError::kInvalidDomainCharacter},
      {"http://xn--a.example/", UrlError::kIdna},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_FALSE(u) << c.input;
    EXPECT_EQ(u.error(), c.error) << c.input;
  }
  auto base = Url::parse("mailto:x@y");
  ASSERT_TRUE(base);
  auto rel = Url::parse("rel", &*base);
  ASSERT_FALSE(rel);
  EXPECT_EQ(url_error_text(rel.error()), "relative URL with a cannot-be-a-base base");
}

// Input bytes that are not UTF-8 become U+FFFD as the Encoding Standard's
// decoder gives them: one for each maximal invalid subsequence.
TEST(Url, InvalidUtf8BecomesOneReplacementPerSequence) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://example.com/\xE2\x82", "/%EF%BF%BD"},
      {"http://example.com/\xE2\x82x", "/%EF%BF%BDx"},
      {"http://example.com/\xC0\x80", "/%EF%BF%BD%EF%BF%BD"},
      {"http://example.com/\xF0\x9F\x98", "/%EF%BF%BD"},
  };
  for (auto [input, path] : cases) {
    auto u = Url::parse(input);
    ASSERT_TRUE(u) << input;
    EXPECT_EQ(u->path(), path) << input;
  }
}

TEST(Url, BareHostAndDefaultPortServeConnections) {
  auto v6 = Url::parse("https://[::1]/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->bare_host(), "::1");
  EXPECT_EQ(v6->port_or_default(), 443);
  auto named = Url::parse("http://u:p@Example.com:8080/");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->has_credentials());
  EXPECT_EQ(named->port_or_default(), 8080);
}

}  // namespace
}  // namespace tessivar::net
