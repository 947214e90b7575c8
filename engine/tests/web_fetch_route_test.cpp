// POST /engine/v1/web/fetch refusing what it must not read, through the
// real route: nothing here leaves the machine, since every case is refused
// before a name is looked up or a connection is made.
#include "support/test_engine.hpp"

#include "net/guard.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace tessivar::testing {
namespace {

class WebFetchRouteTest : public ::testing::Test {
 protected:
  TestEngine engine;
  std::string quodex = engine.add_client("quodex");

  HttpReply fetch(const std::string& url) {
    nlohmann::json body = {{"url", url}};
    return engine.call({"POST", "/engine/v1/web/fetch", quodex, {{"Content-Type", "application/json"}}, body.dump(), {}});
  }
  std::string log_text() const {
    std::ifstream in(engine.home() / ".tessivar" / "engine" / "logs" / "engine.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

constexpr const char* kLocal = "Pages on this computer or the local network cannot be read.";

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

TEST_F(WebFetchRouteTest, TheBodyIsReadFirstAndTheSettingIsNotConsulted) {
  EXPECT_EQ(engine.call({"POST", "/engine/v1/web/fetch", quodex, {{"Content-Type", "application/json"}}, "{}", {}}).status,
            422);
  EXPECT_EQ(engine.call({"POST", "/engine/v1/web/fetch", quodex, {}, R"({"url":"http://10.0.0.5/"})", {}}).status, 415);
  auto dir = engine.home() / ".tessivar" / "engine";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "web.json") << R"({"access":"off"})";
  EXPECT_EQ(nlohmann::json::parse(fetch("http://10.0.0.5/").body)["error"]["message"], kLocal);
}

}  // namespace
}  // namespace tessivar::testing
