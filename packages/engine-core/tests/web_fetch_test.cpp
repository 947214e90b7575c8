// The page fetch: its text rules on their own, and whole fetches against a
// loopback page server. A test resolver and "is public" check stand in for
// the system's, so a made-up name can point at 127.0.0.1; the name still
// has to be pinned, since nothing else would find it.
#include "web_fetch/web_fetch.hpp"

#include "doubles/http_double.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::web_fetch {
namespace {

using doubles::Connection;
using doubles::HttpDouble;
using doubles::ReceivedRequest;
using testing::run_coro;

// Names match by exact case, and whatever cannot be decoded stays as written. That covers a
// surrogate (D800), a number above 10FFFF, and 4294967296, which is 2^32 and must not wrap to
// zero. Decimal 65 and hex 41 are both "A", with or without a plus sign.
TEST(WebFetchText, Entities) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a &lt;b&gt; &amp; &quot;c&quot; &apos;&#39;", "a <b> & \"c\" ''"},
      {"x&nbsp;y&mdash;&ndash;&hellip;", "x y\u2014\u2013\u2026"},
      {"&NBSP;", "&NBSP;"},
      {"&#65;&#x41;&#X41;&#+65;&#x+41;", "AAAAA"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#;&x;&;", "&#;&x;&;"},
      {"&amp;lt;", "&lt;"},                // one pass
      {"&verylongname;", "&verylongname;"},  // ';' past the 12-byte window
      {"&hellip", "&hellip"},
      {"&&amp;", "&&"},
      {"&#128512;", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

// Block tags become line breaks, and runs of blank lines shrink to one. h1 and h2 get a "# " mark
// while h4 gets none. A "<" opens a tag even in loose prose, so "a < b and c > d e" loses
// everything up to the ">". A script that never closes swallows the rest of the page, and a blank
// title counts as no title.
TEST(WebFetchText, HtmlToText) {
  struct Case {
    const char* html;
    std::optional<std::string> title;
    const char* text;
  };
  const Case cases[] = {
      {"<html><head><title> A &amp; B </title></head><body><p>Hi</p></body></html>", "A & B", "Hi"},
      {"<title>  </title><p>x", std::nullopt, "x"},
      {"<p>no title</p>", std::nullopt, "no title"},
      {"<h1>Head</h1><p>one</p>\n\n\n\n<p>two</p>", std::nullopt, "# Head\n\none\n\ntwo"},
      {"<ul><li>a</li><li>b</li></ul>", std::nullopt, "- a\n- b"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", std::nullopt, "a b"},
      {"before<script>var x = '<p>';</script>after", std::nullopt, "beforeafter"},
      {"kept<script>never closed <p>lost", std::nullopt, "kept"},
      {"a <!-- gone --> b", std::nullopt, "a b"},
      {"a < b and c > d e", std::nullopt, "a d e"},
      {"a<br/>b<BR>c", std::nullopt, "a\nb\nc"},
      {"  line one\r\n   line   two  \n\n\n", std::nullopt, "line one\nline two"},
      {"<h4>four</h4><h2>two</h2>", std::nullopt, "four\n\n# two"},
      {"<!doctype html><svg><p>x</p></svg>shown", std::nullopt, "shown"},
      {"text <b", std::nullopt, "text"},
  };
  for (const auto& c : cases) {
    HtmlText t = html_to_text(c.html);
    EXPECT_EQ(t.title, c.title) << c.html;
    EXPECT_EQ(t.text, c.text) << c.html;
  }
}

TEST(WebFetchText, TextTypes) {
  // An empty type passes, so a page sent without a Content-Type can still be read. Letter case and
  // parameters such as charset do not matter.
  for (const char* yes : {"", "text/html; charset=utf-8", "TEXT/PLAIN", "application/json", "application/ld+json",
                          "application/xml", "application/javascript", "text/markdown"})
    EXPECT_TRUE(is_text_type(yes)) << yes;
  for (const char* no : {"image/png", "application/octet-stream", "application/pdf"})
    EXPECT_FALSE(is_text_type(no)) << no;
}

TEST(WebFetchAddress, PublicOrNot) {
  const char* not_public[] = {
      "0.0.0.0",
      "10.0.0.5",
      "100.64.0.1",
      "127.0.0.1",
      "169.254.1.1",
      "172.16.0.1",
      "172.31.255.255",
      "192.0.0.9",
      "192.0.2.1",
      "192.168.1.1",
      "198.18.0.1",
      "198.19.255.1",
      "198.51.100.7",
      "203.0.113.1",
      "224.0.0.1",
      "240.0.0.1",
      "255.255.255.255",
      "::",
      "::1",
      "fe80::1",
      "febf::1",
      "fc00::1",
      "fd12::1",
      "ff02::1",
      "2001:db8::1",
      "::ffff:192.168.1.1",
      "::ffff:127.0.0.1",
      // Forms that carry a local IPv4 address, and site-local.
      "64:ff9b::a00:5",
      "64:ff9b::7f00:1",
      "2002:c0a8:101::1",
      "2002:7f00:1::",
      "::7f00:1",
      "::a00:5",
      "fec0::1",
      "feff::1",
      "not an address",
      "",
      // The local-use NAT64 prefix, even with a public address in it.
      "64:ff9b:1::808:808",
      "64:ff9b:1:ffff::1",
  };
  // Text that is no address at all counts as not public, so a parse failure ends in a refusal.
  for (const char* a : not_public) EXPECT_FALSE(is_public_ip(a)) << a;
  const char* public_ones[] = {
      "8.8.8.8",         "1.1.1.1",     "172.32.0.1",      "192.0.1.1",      "192.169.0.1",
      "198.20.0.1",      "100.128.0.1", "2606:4700::1111", "::ffff:8.8.8.8", "64:ff9b::808:808",
      "2002:808:808::1", "2001:db9::1", "::808:808",
  };
  for (const char* a : public_ones) EXPECT_TRUE(is_public_ip(a)) << a;
}

TEST(WebFetchAddress, StatusAndLogForms) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // User info and query are dropped since they can hold secrets; the fragment stays.
  EXPECT_EQ(loggable_url("https://user:pw@example.com/a?token=x#frag"), "https://example.com/a#frag");
  // The host begins after the last "@" ahead of the path, while an "@" within the path is kept.
  EXPECT_EQ(loggable_url("http://a@b@host/p@q"), "http://host/p@q");
  // Control bytes are written out as \x0d and the like, so a URL cannot start a new line in the
  // log.
  EXPECT_EQ(loggable_url("http://ex.com/\r\nfake line\x1b"), "http://ex.com/\\x0d\\x0afake line\\x1b");
  EXPECT_EQ(loggable_url("not a url?q"), "not a url");
}

// ---- whole fetches ----------------------------------------------------------------

struct Page {
  // A row that gives {} for the headers replaces the HTML default, and the reply then goes out
  // without a Content-Type.
  int status = 200;
  std::string body;
  doubles::Headers headers{{"Content-Type", "text/html"}};
};

// Runs a whole fetch with the resolver and the address check swapped for test ones. A test sets
// resolve_error or addresses first, calls fetch(), then looks at the result, at resolved and at
// what the double received.
class WebFetchTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::vector<std::string> resolved;  // names the test resolver was asked for
  // When set, each lookup fails with this text and addresses is not used.
  std::optional<std::string> resolve_error;
  // An empty list stands for a name that resolves to nothing.
  std::vector<std::string> addresses{"127.0.0.1"};

  // 127.0.0.1 counts as public here; everything else by the real rule.
  Seams seams() {
    Seams s;
    // The lambda works on the fixture through this, so a test can change the answer between two
    // fetches. The port is ignored.
    s.resolve = [this](std::string host,
                       std::uint16_t) -> boost::asio::awaitable<Result<std::vector<std::string>, std::string>> {
      resolved.push_back(host);
      if (resolve_error) co_return Err(*resolve_error);
      co_return addresses;
    };
    s.is_public = [](std::string_view a) { return a == "127.0.0.1" || is_public_ip(a); };
    return s;
  }
  // Runs the coroutine on io and hands back its result, so the test body stays plain sequential
  // code.
  Result<FetchedPage, FetchError> fetch(const std::string& url) { return *run_coro(io, fetch_page(url, seams())); }
  static std::string at(const HttpDouble& d, const std::string& path) {
    return "http://page.test:" + std::to_string(d.port()) + path;
  }
};

// The page is captured by copy because the handler answers requests after serve() has returned.
HttpDouble serve(Page page) {
  return HttpDouble([page](const ReceivedRequest&, Connection& c) { c.reply(page.status, page.body, page.headers); });
}

TEST_F(WebFetchTest, ReadsAPageThroughThePinnedAddress) {
  HttpDouble d = serve(
      {200, "<head><title>T</title></head><p>Hello &amp; welcome</p>", {{"Content-Type", "text/html; charset=utf-8"}}});
  // The blanks and the newline around the address must be trimmed; the url in the result shows the
  // trimmed form.
  auto page = fetch("  " + at(d, "/a") + "\n");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->url, at(d, "/a"));
  EXPECT_EQ(page->title, "T");
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->text, "Hello & welcome");
  EXPECT_FALSE(page->truncated);
  // One entry means the name was looked up just once for the whole fetch.
  EXPECT_EQ(resolved, std::vector<std::string>{"page.test"});
  auto got = d.received();
  ASSERT_EQ(got.size(), 1u);
  // The Host header keeps the name and port from the URL, although the connection goes to the
  // pinned 127.0.0.1.
  EXPECT_EQ(got[0].header("host"), "page.test:" + std::to_string(d.port()));
  EXPECT_EQ(got[0].header("accept"), "text/html,text/plain,application/json,text/markdown;q=0.9,*/*;q=0.5");
  EXPECT_EQ(got[0].header("user-agent"), "TessivarEngine/0.1.0 (+https://tessivar.com)");
  // No encoding is offered, so the server is not invited to compress the body.
  EXPECT_EQ(got[0].header("accept-encoding"), "");
  EXPECT_EQ(
      json::write_compact(*page),
      R"({"url":")" + at(d, "/a") +
          R"(","title":"T","contentType":"text/html; charset=utf-8","text":"Hello & welcome","truncated":false})");
}

TEST_F(WebFetchTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  HttpDouble d([](const ReceivedRequest& r, Connection& c) {
    // Skips the three characters "/r/", so "/r/5" gives 5 and leads through five redirects to
    // "/r/0". The Location sent is only a path, so it must be resolved against the current URL.
    int n = std::stoi(r.target.substr(3));  // "/r/<n>"
    if (n > 0) {
      c.redirect(302, "/r/" + std::to_string(n - 1));
      return;
    }
    c.reply(200, "done", {{"Content-Type", "text/plain"}});
  });
  auto five = fetch(at(d, "/r/5"));
  ASSERT_TRUE(five) << five.error().message;
  // The result names the page finally read, not the address asked for.
  EXPECT_EQ(five->url, at(d, "/r/0"));
  EXPECT_EQ(five->text, "done");
  EXPECT_EQ(five->title, std::nullopt);

  // The walk from 6 needs a sixth redirect, which is one past the limit.
  auto six = fetch(at(d, "/r/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().code, "fetch_failed");
  EXPECT_EQ(six.error().message, "The page redirected too many times.");
}

TEST_F(WebFetchTest, RedirectTargetsPassTheSameRules) {
  struct Case {
    const char* location;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"http://10.0.0.5/", "blocked_address", "Pages on this computer or the local network cannot be read."},
      {"http://localhost:1/", "blocked_address", "Pages on this computer or the local network cannot be read."},
      {"ftp://example.com/", "blocked_address", "Only http and https pages can be read."},
      {"http://[::1", "fetch_failed", "The page redirected to an invalid address."},
  };
  for (const auto& c : cases) {
    std::string location = c.location;
    HttpDouble d([location](const ReceivedRequest&, Connection& conn) { conn.redirect(301, location); });
    auto r = fetch(at(d, "/"));
    ASSERT_FALSE(r) << c.location;
    EXPECT_EQ(r.error().code, c.code) << c.location;
    EXPECT_EQ(r.error().message, c.message) << c.location;
  }
}

TEST_F(WebFetchTest, AnswersThatAreNotPages) {
  struct Case {
    Page page;
    const char* code;
    const char* message;
  };
  // A 302 without a Location leads nowhere and is reported like any other bad status. 299 is still
  // a success, so that row gets past the status check and fails on its type.
  const Case cases[] = {
      {{302, "", {}}, "fetch_failed", "The page answered 302 Found."},
      {{404, "gone", {}}, "fetch_failed", "The page answered 404 Not Found."},
      {{299, "odd", {{"Content-Type", "image/png"}}}, "not_text", "This is not a text page (image/png)."},
  };
  for (const auto& c : cases) {
    HttpDouble d = serve(c.page);
    auto r = fetch(at(d, "/"));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(WebFetchTest, NamesThatDoNotResolveOrPointInside) {
  HttpDouble d = serve({200, "x", {}});
  resolve_error = "Name or service not known";
  auto r = fetch(at(d, "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "fetch_failed");
  EXPECT_EQ(r.error().message, "Could not find page.test: Name or service not known");

  resolve_error.reset();
  addresses.clear();
  // The message shows the host in lower case and without its trailing dot.
  r = fetch("http://Page.Test./");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not find page.test.");

  // One local address among several refuses the whole name, even though the first one would be
  // allowed.
  addresses = {"127.0.0.1", "10.1.2.3"};
  r = fetch(at(d, "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "blocked_address");
  EXPECT_EQ(r.error().message, "This address points to this computer or the local network, so it cannot be read.");
  // Covers both fetches aimed at this server: the failed lookup and the blocked address each end
  // before a connection is made.
  EXPECT_TRUE(d.received().empty()) << "nothing was sent";
}

TEST_F(WebFetchTest, BodyAndTextLimits) {
  struct Case {
    std::string body;
    const char* type;
    std::size_t text_chars;
    bool truncated;
  };
  std::string euro = "\u20AC";  // three bytes, one character
  std::string many_euros;
  for (int i = 0; i < 40'001; ++i) many_euros += euro;
  // The text limit counts characters: 40,000 euro signs are 120,000 bytes and still fit, and one
  // more sets the flag. The first row fits the byte limit exactly, so its flag comes from the text
  // limit.
  const Case cases[] = {
      {std::string(kBodyLimit, 'a'), "application/json", kTextLimit, true},
      {std::string(kTextLimit, 'a'), "text/plain", kTextLimit, false},
      {std::string(kTextLimit + 1, 'a'), "text/plain", kTextLimit, true},
      {many_euros.substr(0, many_euros.size() - 3), "text/plain", kTextLimit, false},
      {many_euros, "text/plain", kTextLimit, true},
  };
  for (const auto& c : cases) {
    HttpDouble d = serve({200, c.body, {{"Content-Type", c.type}}});
    auto r = fetch(at(d, "/"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->truncated, c.truncated) << c.body.size();
    std::size_t chars = 0;
    // Counts the bytes that are not of the form 10xxxxxx, which is one per character: E2 82 AC
    // adds 1.
    for (unsigned char ch : r->text) chars += (ch & 0xC0) != 0x80;
    EXPECT_EQ(chars, c.text_chars) << c.body.size();
  }
}

// The 2 MiB cut, seen through an HTML page whose text stays short: markup
// fills the body, so only the byte limit can set the flag.
TEST_F(WebFetchTest, ByteLimitIsExact) {
  // Builds exactly size bytes: 8 of markup, size - 9 spaces, then "y" as the last byte. The size
  // must be at least 9, or the subtraction wraps.
  auto page_of = [](std::size_t size) {
    std::string body = "<p>x</p>";
    body += std::string(size - body.size() - 1, ' ');
    body += "y";
    return body;
  };
  HttpDouble exact = serve({200, page_of(kBodyLimit), {{"Content-Type", "text/html"}}});
  auto r = fetch(at(exact, "/"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->truncated);
  // The "y" sits on the last byte allowed, so seeing it proves that the full limit was read.
  EXPECT_EQ(r->text, "x\ny");
  HttpDouble over = serve({200, page_of(kBodyLimit + 1), {{"Content-Type", "text/html"}}});
  r = fetch(at(over, "/"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->text, "x") << "the last byte was never read";
}

TEST_F(WebFetchTest, HtmlIsRecognisedByTypeOrDoctype) {
  // The blanks before the doctype and its capitals test that the check skips white space and
  // ignores case.
  const std::string doc = " \n <!DOCTYPE HTML><title>D</title><p>a   b</p>";
  HttpDouble untyped = serve({200, doc, {}});
  auto r = fetch(at(untyped, "/"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content_type, "");
  EXPECT_EQ(r->title, "D");
  EXPECT_EQ(r->text, "D\na b") << "a title outside head stays in the text";

  // A declared text/plain wins over the doctype: the same bytes come back untouched, with no
  // title.
  HttpDouble plain = serve({200, doc, {{"Content-Type", "text/plain"}}});
  r = fetch(at(plain, "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, std::nullopt);
  EXPECT_EQ(r->text, doc);

  const std::string json = "{ \"a\" :  [1,\n2] }";
  // JSON keeps its spaces and line break, since only HTML has its white space tidied.
  HttpDouble js = serve({200, json, {{"Content-Type", "application/json"}}});
  r = fetch(at(js, "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, json);

  // C3 opens a two-byte character that never ends, so the text gets a replacement mark and the
  // fetch still succeeds.
  HttpDouble broken = serve({200, "caf\xC3", {{"Content-Type", "text/plain"}}});
  r = fetch(at(broken, "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "caf\uFFFD");
}

}  // namespace
}  // namespace tessivar::web_fetch
