// A grant change answered by a real engine process survives a SIGKILL sent
// the moment the answer arrives: a refreshed pair is still good after the
// restart and a removed grant stays removed.
#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "doubles/signer.hpp"
#include "gateway/registry.hpp"
#include "gateway/state.hpp"
#include "json/instances.hpp"
#include "support/engine_process.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tessivar::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUser = "auth0|user-1";
const std::string kVerifier(50, 'v');

std::string challenge() {
  crypto::Digest d = crypto::sha256(kVerifier);
  return crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

class GatewayCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path root = home_.path / ".tessivar";
    put(root / "engine" / "account.json",
        R"({"profile": {"sub": "auth0|user-1", "name": null, "email": null, "picture": null}})");
    const std::filesystem::path apps = gateway::folder(root);
    put(apps / gateway::kSettingsFile, R"({"enabled": true})");
    const std::string payload = R"({"v": 1, "userId": "auth0|user-1", "issuedAt": 1, "expiresAt": 4000000000000,
  "limits": {"requestsPerMinute": 60, "concurrentChat": 2, "concurrentImages": 1, "maxTokens": 8192,
             "maxInputChars": 100000, "imagesPerRequest": 4},
  "apps": [{"clientId": "app-1", "name": "Writer", "purpose": "Writes", "type": "desktop", "origins": [],
            "scopes": ["chat"], "access": "public", "publisher": null, "revision": 1, "logoHash": "h"}]})";
    gateway::SignedRegistry signed_registry;
    signed_registry.payload = payload;
    signed_registry.sig = crypto::base64_encode(key_.raw_sig(payload));
    put(apps / gateway::kRegistryFile, json::write_pretty(signed_registry));
    hub_ = hub_secret(home_);
  }

  // A new engine on the same home; false when it did not come up with the
  // gateway serving the signed-in user.
  bool start() {
    std::filesystem::remove(home_.path / ".tessivar" / "engine" / "logs" / "engine.log");
    engine_ = std::make_unique<ServingEngine>(home_, nullptr);
    if (engine_->port == 0) return false;
    // The listener binds, and the link task takes the account's user at its
    // first beat; until then a consent request is refused as signed out. A
    // request without its challenge then gets the 400 of its body.
    return eventually([&] { return post_gateway("/auth/request", Json{{"client_id", "app-1"}}).status == 400; }, 30s);
  }
  // The engine dies at once, as in a crash.
  void crash() {
    ASSERT_GT(engine_->pid, 0);
    ::kill(engine_->pid, SIGKILL);
    engine_->finish(kStopLimit);
    engine_.reset();
  }

  HttpReply post_gateway(const std::string& path, const Json& body) {
    return call(gateway_port_, RequestSpec{"POST", path, {}, {{"Content-Type", "application/json"}}, body.dump(), {}});
  }
  HttpReply refresh(const std::string& token) {
    return post_gateway("/auth/token",
                        {{"grant_type", "refresh_token"}, {"client_id", "app-1"}, {"refresh_token", token}});
  }
  // The consent flow allowed by the hub: the first refresh token.
  std::string connect() {
    HttpReply asked = post_gateway("/auth/request", {{"client_id", "app-1"}, {"code_challenge", challenge()}});
    EXPECT_EQ(asked.status, 200) << asked.body;
    std::string id = json_of(asked.body).value("request_id", "");
    HttpReply allowed = call(engine_->port, RequestSpec{"POST",
                                                        "/engine/v1/gateway/requests/" + id,
                                                        hub_,
                                                        {{"Content-Type", "application/json"}},
                                                        R"({"allow":true})",
                                                        {}});
    EXPECT_EQ(allowed.status, 200) << allowed.body;
    HttpReply tokens = post_gateway(
        "/auth/token", {{"grant_type", "tessivar_request"}, {"request_id", id}, {"code_verifier", kVerifier}});
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    return json_of(tokens.body).value("refresh_token", "");
  }

  EngineHome home_;
  Signer key_{std::string(gateway::registry_label())};
  ScopedEnv key_env_{"TESSIVAR_TEST_REGISTRY_KEY", key_.key_text().c_str()};
  std::uint16_t gateway_port_ = claim_free_port();
  ScopedEnv port_env_{"TESSIVAR_TEST_PORT_GATEWAY", std::to_string(gateway_port_).c_str()};
  std::string hub_;
  std::unique_ptr<ServingEngine> engine_;
};

TEST_F(GatewayCrash, ARefreshAnsweredBeforeACrashHolds) {
  ASSERT_TRUE(start()) << home_.log();
  std::string token = connect();
  ASSERT_FALSE(token.empty());
  crash();  // the exchange was answered: its grant is on the disk
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(start()) << home_.log();
    HttpReply renewed = refresh(token);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    crash();
    const std::string used = token;
    token = json_of(renewed.body).value("refresh_token", "");
    ASSERT_TRUE(start()) << home_.log();
    EXPECT_EQ(json_of(refresh(used).body)["error"], "invalid_grant") << "the used token came back";
    HttpReply again = refresh(token);
    ASSERT_EQ(again.status, 200) << "the answered token was lost: " << again.body;
    token = json_of(again.body).value("refresh_token", "");
    crash();
  }
}

TEST_F(GatewayCrash, ARevokeAnsweredBeforeACrashHolds) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(start()) << home_.log();
    std::string token = connect();
    ASSERT_FALSE(token.empty());
    HttpReply revoked = call(engine_->port, RequestSpec{"DELETE", "/engine/v1/gateway/grants/app-1", hub_, {}, {}, {}});
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    crash();
    ASSERT_TRUE(start()) << home_.log();
    HttpReply after = refresh(token);
    EXPECT_EQ(after.status, 400) << "the revoked grant came back: " << after.body;
    EXPECT_EQ(json_of(after.body)["error_description"], "This app is not allowed in Tessivar. Connect it again.");
    crash();
  }
}

}  // namespace
}  // namespace tessivar::testing
