// The official npm clients (pinned in tests/clients) on the custom endpoint
// and hosted roads: node runs a client script and its exit code is the
// verdict. The engine calls the endpoint doubles over TLS by their test
// names, and the hosted service through the backend double, signed in
// through the identity double.
#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "doubles/endpoint_doubles.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "llm_api/access.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace tessivar::testing {
namespace {

std::filesystem::path clients_dir() { return TESSIVAR_CLIENTS_DIR; }

NodeRun run_node(const std::string& script, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  return testing::run_node(clients_dir(), script, std::move(env));
}

bool installed(const char* package) { return std::filesystem::exists(clients_dir() / "node_modules" / package); }

TEST(ApiClients, AnthropicSdkReadsTheMessagesDouble) {
  if (!installed("@anthropic-ai")) GTEST_SKIP() << "run scripts/setup first: it installs the test clients with npm ci";
  doubles::AnthropicEndpointDouble endpoint({"api.claude.example.com"}, "sk-ant-test");
  ASSERT_TRUE(endpoint.ok());
  for (auto mode : {doubles::AnthropicEndpointDouble::Mode::kNormal, doubles::AnthropicEndpointDouble::Mode::kCrlf}) {
    endpoint.set_mode(mode);
    // By address: the certificate names 127.0.0.1 too, so node looks no name up.
    auto run = run_node("anthropic_sdk.mjs", {{"TESSIVAR_ENDPOINT", endpoint.address("127.0.0.1")},
                                              {"TESSIVAR_KEY", "sk-ant-test"},
                                              {"NODE_EXTRA_CA_CERTS", endpoint.ca_file().string()}});
    EXPECT_TRUE(run.ok) << run.out;
    EXPECT_NE(run.out.find("anthropic sdk: ok"), std::string::npos) << run.out;
  }
}

TEST(ApiClients, OpenAiClientOnTheCustomAndHostedRoads) {
  if (!installed("openai")) GTEST_SKIP() << "run scripts/setup first: it installs the test clients with npm ci";
  doubles::OpenAiEndpointDouble openai({"api.one.example.com"});
  doubles::AnthropicEndpointDouble claude({"api.claude.example.com"}, "sk-ant-test");
  doubles::IdentityDouble identity{"test-client"};
  doubles::BackendDouble backend;
  ASSERT_TRUE(openai.ok() && claude.ok() && identity.ok());
  ScopedEnv ca{"CURL_CA_BUNDLE", identity.ca_file().string()};
  ScopedEnv hosts{"TESSIVAR_TEST_PUBLIC_HOSTS", "api.one.example.com,api.claude.example.com"};
  backend.set_answer("GET", "/models/hosted",
                     doubles::BackendAnswer{200, R"({"open":true,"models":[{"id":"tess-1"}]})"});
  backend.set_access_answer("GET", doubles::BackendAnswer{200, R"({"status":"approved","anyEndpoint":true})"});
  TestEngineOptions options;
  options.auth = doubles::auth_config(identity, backend, "test-client");
  TestEngine engine(options);
  std::string hub = engine.add_client("hub");
  std::string app = engine.add_client("quodex");

  ASSERT_TRUE(engine.sign_in(hub));
  auto& models = *engine.state().models;
  active_model::apply_access_answer(models, json::parse(R"({"status":"approved","anyEndpoint":true})").value());
  auto save = [&](std::string address, std::string model, active_model::Protocol protocol, std::string key) {
    active_model::SaveEndpointInput in;
    in.base_url = std::move(address);
    in.model = std::move(model);
    in.protocol = protocol;
    in.api_key = std::move(key);
    in.addon = true;
    auto id = active_model::save_custom_endpoint(models, in);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? "custom:" + *id : std::string();
  };
  std::string openai_choice =
      save(openai.address("api.one.example.com", "/v1"), "gpt-6.1-sol", active_model::Protocol::OpenAi, "sk-one");
  std::string claude_choice = save(claude.address("api.claude.example.com"), "claude-sonnet-4-6",
                                   active_model::Protocol::Anthropic, "sk-ant-test");

  auto run = run_node("openai_roads.mjs", {{"TESSIVAR_PORT", std::to_string(engine.port())},
                                           {"TESSIVAR_SECRET", app},
                                           {"TESSIVAR_CHOICE_OPENAI", openai_choice},
                                           {"TESSIVAR_CHOICE_ANTHROPIC", claude_choice},
                                           {"TESSIVAR_CHOICE_HOSTED", "tessivar:tess-1"}});
  EXPECT_TRUE(run.ok) << run.out;
  EXPECT_NE(run.out.find("openai roads: ok"), std::string::npos) << run.out;
  // Each road once whole and once streamed, booked under its own model.
  auto rows = usage::view(*engine.state().usage)["rows"];
  std::map<std::string, int> requests;
  for (const auto& row : rows) requests[row["model"].get<std::string>()] += row["requests"].get<int>();
  EXPECT_EQ(requests, (std::map<std::string, int>{
                          {"custom:claude-sonnet-4-6", 2}, {"custom:gpt-6.1-sol", 2}, {"tessivar:tess-1", 2}}));
}

}  // namespace
}  // namespace tessivar::testing
