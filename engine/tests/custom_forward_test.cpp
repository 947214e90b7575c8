#include "active_model/saved.hpp"
#include "doubles/endpoint_doubles.hpp"
#include "json/value.hpp"
#include "road/forward.hpp"
#include "road/rewrite.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <string>

namespace tessivar::testing {
namespace {

using active_model::CustomEndpoint;
using active_model::Protocol;
using doubles::OpenAiEndpointDouble;

TEST(CustomRewrite, BodyAsTheEndpointGetsIt) {
  const struct {
    const char* what;
    std::string body;
    Protocol protocol;
    std::optional<std::string> effort;
    std::string sent;
  } cases[] = {
      {"the app's model, template and effort give way",
       R"({"model":"x","chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"low","n":1})",
       Protocol::OpenAi, "high", R"({"model":"gpt-6.1-sol","n":1,"reasoning_effort":"high"})"},
      {"no endpoint effort, no effort sent", R"({"reasoning_effort":"low"})", Protocol::OpenAi, std::nullopt,
       R"({"model":"gpt-6.1-sol"})"},
      {"an effort word is passed as written", "{}", Protocol::OpenAi, "max",
       R"({"model":"gpt-6.1-sol","reasoning_effort":"max"})"},
      {"a Messages endpoint's effort stays out of the body", R"({"reasoning_effort":"low"})", Protocol::Anthropic,
       "high", R"({"model":"gpt-6.1-sol"})"},
      {"the app's tools pass on", R"({"tools":[{"type":"function","function":{"name":"fs_read"}}]})", Protocol::OpenAi,
       std::nullopt, R"({"model":"gpt-6.1-sol","tools":[{"function":{"name":"fs_read"},"type":"function"}]})"},
      {"an array passes unchanged", "[1,2]", Protocol::OpenAi, "high", "[1,2]"},
      {"a number passes unchanged", "7", Protocol::OpenAi, std::nullopt, "7"},
  };
  for (const auto& c : cases) {
    CustomEndpoint endpoint;
    endpoint.model = "gpt-6.1-sol";
    endpoint.protocol = c.protocol;
    endpoint.effort = c.effort;
    auto body = json::parse(c.body).value();
    road::rewrite_for_endpoint(body, endpoint);
    EXPECT_EQ(json::write_compact(body), c.sent) << c.what;
  }
}

// The pinned client reaches a test host name on 127.0.0.1 with the
// certificate and host name checked, and follows no redirect.
class PinnedClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(endpoint_.ok()) << "openssl could not make the test certificates"; }

  Result<road::OpenAnswer, net::HttpError> forward(const std::string& host, const std::optional<std::string>& key,
                                                   const nlohmann::json& body) {
    road::Pin pin{host, "127.0.0.1"};
    auto answer = run_coro(
        io_, road::forward_client(io_.get_executor(), pin, endpoint_.address(host, "/v1/chat/completions"), key, body));
    return std::move(answer).value();
  }

  // The answers a test holds keep a channel of this context: it goes last.
  boost::asio::io_context io_;
  OpenAiEndpointDouble endpoint_{{"api.one.example.com"}};
  ScopedEnv ca_{"CURL_CA_BUNDLE", OpenAiEndpointDouble::ca_file().string()};
};

TEST_F(PinnedClientTest, SendsCompactJsonWithTheKeyAndNothingElseOfTheApps) {
  auto answer = forward("api.one.example.com", "sk-one", nlohmann::json{{"model", "m"}, {"messages", {}}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->stream.status(), 200);
  auto got = endpoint_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].body, R"({"messages":null,"model":"m"})");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-one");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("host"), "api.one.example.com:" + std::to_string(endpoint_.port()));
}

TEST_F(PinnedClientTest, NoKeyNoAuthorization) {
  auto answer = forward("api.one.example.com", std::nullopt, nlohmann::json::object());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(endpoint_.received().at(0).header("authorization"), "");
}

TEST_F(PinnedClientTest, ANameTheCertificateDoesNotHoldFailsTheHandshake) {
  auto answer = forward("api.other.example.com", "sk-one", nlohmann::json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, net::HttpErrorKind::kTls) << answer.error().message;
}

TEST_F(PinnedClientTest, AKeyWithALineBreakIsNeverSent) {
  auto answer = forward("api.one.example.com", "sk-one\r\nX-Injected: 1", nlohmann::json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(endpoint_.received().size(), 0u);
  EXPECT_EQ(endpoint_.connections(), 0);
}

TEST_F(PinnedClientTest, ARedirectIsTheAnswer) {
  endpoint_.set_mode(OpenAiEndpointDouble::Mode::kRedirect);
  auto answer = forward("api.one.example.com", "sk-one", nlohmann::json::object());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->stream.status(), 307);
  EXPECT_EQ(endpoint_.received().size(), 1u);
}

}  // namespace
}  // namespace tessivar::testing
