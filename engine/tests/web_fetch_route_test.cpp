// POST /engine/v1/web/fetch refusing what it must not read, through the
// real route: nothing here leaves the machine. Every case is refused before
// a connection is made, and the only names looked up are ones /etc/hosts
// answers with a loopback or private address.
#include "support/test_engine.hpp"

#include "base/programs.hpp"
#include "net/guard.hpp"
#include "web_fetch/web_fetch.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

class WebFetchRouteTest : public ::testing::Test {
 protected:
  TestEngine engine;
  std::string quodex = engine.add_client("quodex");

  HttpReply fetch(const std::string& url) {
    nlohmann::json body = {{"url", url}};
    return engine.call(
        {"POST", "/engine/v1/web/fetch", quodex, {{"Content-Type", "application/json"}}, body.dump(), {}});
  }
  std::string log_text() const {
    std::ifstream in(engine.home() / ".tessivar" / "engine" / "logs" / "engine.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

constexpr const char* kLocal = "Pages on this computer or the local network cannot be read.";
constexpr const char* kResolvesLocal =
    "This address points to this computer or the local network, so it cannot be read.";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The addresses /etc/hosts gives `name`. Empty means a lookup would go on to
// DNS, which a test must never cause.
std::vector<std::string> hosts_file_addresses(const std::string& name) {
  std::ifstream in("/etc/hosts");
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address;
    if (!(fields >> address)) continue;
    for (std::string alias; fields >> alias;)
      if (lower(alias) == lower(name)) found.push_back(address);
  }
  return found;
}

TEST_F(WebFetchRouteTest, RefusesLocalAndOddAddresses) {
  struct Case {
    const char* url;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"http://LOCALHOST./", 400, "blocked_address", kLocal},
      {"http://localhost:8080/x", 400, "blocked_address", kLocal},
      {"http://2130706433/", 400, "blocked_address", kLocal},
      {"http://0x7f.1/", 400, "blocked_address", kLocal},
      {"http://10.0.0.5/", 400, "blocked_address", kLocal},
      {"http://192.168.1.1/", 400, "blocked_address", kLocal},
      {"http://[::1]/", 400, "blocked_address", kLocal},
      {"http://[fe80::1]/", 400, "blocked_address", kLocal},
      {"http://[::ffff:192.168.1.1]/", 400, "blocked_address", kLocal},
      {"http://[64:ff9b::10.0.0.1]/", 400, "blocked_address", kLocal},
      {"https://printer.local/", 400, "blocked_address", kLocal},
      {"http://router.home.arpa./", 400, "blocked_address", kLocal},
      {"http://db.internal/", 400, "blocked_address", kLocal},
      {"http://nas.lan/", 400, "blocked_address", kLocal},
      {"ftp://example.com/file", 400, "blocked_address", "Only http and https pages can be read."},
      {"http://", 400, "invalid_url", "This is not a valid web address."},
      {"example.com", 400, "invalid_url", "This is not a valid web address."},
      {"", 400, "invalid_url", "This is not a valid web address."},
  };
  for (const auto& c : cases) {
    HttpReply r = fetch(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    auto e = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(e["code"], c.code) << c.url;
    EXPECT_EQ(e["message"], c.message) << c.url;
    EXPECT_NE(log_text().find(std::string("web fetch for ") + c.url + " refused or failed: " + c.message),
              std::string::npos)
        << c.url;
  }
}

TEST_F(WebFetchRouteTest, TheGuardSeesTheHostFirst) {
  net_guard::clear_connection_log();
  fetch("ftp://files.example.com/x");
  auto log = net_guard::connection_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().host, "files.example.com");
  EXPECT_EQ(log.back().purpose, "Web page");
}

TEST_F(WebFetchRouteTest, LogLineHidesCredentialsAndQueryAndEscapesControls) {
  fetch(" http://user:secret@10.0.0.5/p\x01?token=abc");
  std::string log = log_text();
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("token"), std::string::npos);
  EXPECT_NE(log.find(std::string("web fetch for  http://10.0.0.5/p\\x01 refused or failed: ") + kLocal),
            std::string::npos)
      << log;
}

// The system's own resolver, run on the blocking pool, through the route:
// this machine's name resolves without a network, and a name that resolves
// only to non-public addresses is refused after the lookup. (A g++ 12 build
// crashed the engine right here, handing the lookup to the pool.)
TEST_F(WebFetchRouteTest, ANameThatResolvesToALocalAddressIsRefused) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  const std::string host = buf;
  auto addresses = hosts_file_addresses(host);
  if (addresses.empty()) GTEST_SKIP() << host << " is not in /etc/hosts; looking it up would leave the machine";
  for (const auto& a : addresses)
    if (web_fetch::is_public_ip(a)) GTEST_SKIP() << host << " is " << a << " in /etc/hosts, a public address";
  if (lower(host) == "localhost" || host.find('.') != std::string::npos)
    GTEST_SKIP() << host << " may be refused by its name alone";

  const std::string urls[] = {
      "http://" + host + "/",
      // Case and a trailing dot are dropped before the lookup, not after.
      "https://" + upper(host) + ".:8443/page?q=1",
  };
  for (const auto& url : urls) {
    HttpReply r = fetch(url);
    EXPECT_EQ(r.status, 400) << url << ": " << r.body;
    auto e = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(e["code"], "blocked_address") << url;
    EXPECT_EQ(e["message"], kResolvesLocal) << url;
    EXPECT_NE(
        log_text().find("web fetch for " + web_fetch::loggable_url(url) + " refused or failed: " + kResolvesLocal),
        std::string::npos)
        << url;
  }
  // The engine still serves after the lookups.
  EXPECT_EQ(engine.get("/engine/v1/ping?app=quodex").status, 200);
}

// Tokens and keys an app puts into the address never reach the log.
TEST_F(WebFetchRouteTest, LogLinePassesTheRedactor) {
  struct Case {
    std::string url;
    std::string secret;
    std::string logged;  // what the log shows of the address
  };
  const std::string secret_part = quodex.substr(programs::kClientSecretPrefix.size());
  const Case cases[] = {
      {"http://10.0.0.5/bot123456:AA-bb_CCsecret/getMe", "AA-bb_CCsecret", "http://10.0.0.5/bot[redacted]/getMe"},
      {"http://10.0.0.5/v1/sk-proj-Key1234567/models", "Key1234567", "http://10.0.0.5/v1/sk-[redacted]/models"},
      {"http://10.0.0.5/cb#state=1&access_token=Tok3n", "Tok3n", "http://10.0.0.5/cb#state=1&access_token=[redacted]"},
      {quodex, secret_part, "tsv-cli-[redacted]"},
      {"http://10.0.0.5/" + quodex, secret_part, "http://10.0.0.5/tsv-cli-[redacted]"},
  };
  for (const auto& c : cases) {
    HttpReply r = fetch(c.url);
    EXPECT_EQ(r.status, 400) << c.url;
    std::string log = log_text();
    EXPECT_EQ(log.find(c.secret), std::string::npos) << c.url;
    EXPECT_NE(log.find("web fetch for " + c.logged + " refused or failed: "), std::string::npos) << c.url << "\n"
                                                                                                 << log;
  }
}

TEST_F(WebFetchRouteTest, TheBodyIsReadFirstAndTheSettingIsNotConsulted) {
  EXPECT_EQ(
      engine.call({"POST", "/engine/v1/web/fetch", quodex, {{"Content-Type", "application/json"}}, "{}", {}}).status,
      422);
  EXPECT_EQ(engine.call({"POST", "/engine/v1/web/fetch", quodex, {}, R"({"url":"http://10.0.0.5/"})", {}}).status, 415);
  auto dir = engine.home() / ".tessivar" / "engine";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "web.json") << R"({"access":"off"})";
  EXPECT_EQ(nlohmann::json::parse(fetch("http://10.0.0.5/").body)["error"]["message"], kLocal);
}

}  // namespace
}  // namespace tessivar::testing
