// A gateway store of a test's own, signed in with a registry of three apps
// and its clocks in the test's hands, with the calls of an outside app
// (consent, exchange, refresh) and the events the store published.
#pragma once

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "gateway/access.hpp"
#include "gateway/codes.hpp"
#include "gateway/consent.hpp"
#include "gateway/state.hpp"
#include "gateway/tokens.hpp"
#include "json/instances.hpp"
#include "runtime/notify.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::gateway {

// Gives gateway tests a real store in a temporary directory and small builders for the JSON an
// outside app would send. The usual path is open, decide, exchange: a consent request is opened
// with a challenge made from kVerifier, the decision is written straight into the record, and the
// token call then presents the verifier. Replies carry JSON, which body_of and its relatives take
// apart. What the store publishes is collected under a mutex, and the store's clocks follow now_
// and elapsed_.
inline constexpr const char* kUnitUser = "auth0|user-1";
inline constexpr std::int64_t kUnitStart = 1'800'000'000'000;  // 2027-01-15
inline constexpr const char* kWebOrigin = "https://writer.test";

// Follows the S256 method of PKCE: the raw digest bytes are encoded, not their hex text, so an
// exchange that sends the same verifier can be matched to the challenge.
inline std::string challenge_of(std::string_view verifier) {
  crypto::Digest d = crypto::sha256(verifier);
  return crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
// Fifty characters lie within the 43 to 128 that PKCE allows for a verifier. The parentheses
// matter, since braces would make a two-character string of the values 50 and 'v'.
inline const std::string kVerifier(50, 'v');

inline RegistryApp unit_app(std::string client_id, std::string type = "desktop",
                            std::vector<std::string> scopes = {"chat", "images"}) {
  RegistryApp a;
  a.client_id = std::move(client_id);
  a.name = "Writer";
  a.purpose = "Drafts letters";
  a.type = std::move(type);
  a.origins = {kWebOrigin};
  a.scopes = std::move(scopes);
  a.access = "public";
  a.logo_hash = "logo";
  return a;
}

inline Registry unit_registry(std::vector<RegistryApp> apps) {
  Registry r;
  r.v = 1;
  r.user_id = kUnitUser;
  // Milliseconds, like kUnitStart, and 2.2 trillion later, so a test can move now_ forward by
  // decades before the registry expires.
  r.expires_at = 4'000'000'000'000;
  r.limits.requests_per_minute = 60;
  r.limits.concurrent_chat = 1;
  r.apps = std::move(apps);
  return r;
}

inline nlohmann::json body_of(const api::Reply& reply) { return nlohmann::json::parse(reply.body); }
// Takes both error forms: an object under error with its own code and message, or a plain string
// under error with the text in error_description. For example {"error":"invalid_grant"} gives
// invalid_grant.
inline std::string code_of(const api::Reply& reply) {
  auto b = body_of(reply);
  return b["error"].is_object() ? b["error"]["code"].get<std::string>() : b["error"].get<std::string>();
}
inline std::string message_of(const api::Reply& reply) {
  auto b = body_of(reply);
  return b["error"].is_object() ? b["error"]["message"].get<std::string>() : b["error_description"].get<std::string>();
}

// store.save_grants(), run to its end here.
inline boost::asio::awaitable<bool> saved(GatewayStore& store) {
  co_await store.save_grants();
  co_return true;
}
inline void save_now(GatewayStore& store) {
  boost::asio::io_context io;
  testing::run_coro(io, saved(store));
}

inline std::string consent_body(const std::string& client_id, const std::string& challenge = challenge_of(kVerifier)) {
  return nlohmann::json{{"client_id", client_id}, {"code_challenge", challenge}}.dump();
}

struct Published {
  std::string kind;
  nlohmann::json data;
};

class GatewayUnit : public ::testing::Test {
 protected:
  GatewayUnit() {
    // Each hook reads its members when called, so a later change takes effect at once; moving now_
    // leaves the steady clock where it was.
    store_.timing.now_ms = [this] { return now_; };
    store_.timing.steady_now = [this] { return steady_base_ + elapsed_; };
    store_.with([](GatewayRecord& r) {
      r.user_id = kUnitUser;
      r.registry = unit_registry({unit_app("app-1"), unit_app("app-2"), unit_app("web-1", "web")});
    });
  }

  api::Reply consent(const std::string& body, std::optional<std::string> origin = std::nullopt) {
    return testing::run_coro(io_, auth_request(store_, std::move(origin), body)).value();
  }
  // Opens a request of the app and returns its id.
  std::string open(const std::string& client_id, std::optional<std::string> origin = std::nullopt) {
    api::Reply reply = consent(consent_body(client_id), std::move(origin));
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; a refusal without
    // a request_id then yields the empty default.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply).value("request_id", "");
  }
  api::Reply token_call(std::optional<std::string> origin, std::string body, std::string content_type = {}) {
    return testing::run_coro(io_, token_endpoint(store_, std::move(origin), std::move(body), std::move(content_type)))
        .value();
  }
  api::Reply token(const nlohmann::json& body, const std::optional<std::string>& origin = std::nullopt) {
    return token_call(origin, body.dump());
  }
  api::Reply exchange(const std::string& id, const std::optional<std::string>& origin = std::nullopt) {
    return token({{"grant_type", "tessivar_request"}, {"request_id", id}, {"code_verifier", kVerifier}}, origin);
  }
  void decide(const std::string& id, Decision d) {
    // Takes the place of the user's answer. at() throws for an unknown id, where operator[] would
    // quietly create a request.
    store_.with([&](GatewayRecord& r) { r.requests.at(id).decision = d; });
  }
  // A consent exchange allowed at once: the token answer.
  nlohmann::json connect(const std::string& client_id = "app-1", std::optional<std::string> origin = std::nullopt) {
    std::string id = open(client_id, origin);
    decide(id, Decision::kAllowed);
    api::Reply reply = exchange(id, origin);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply);
  }
  api::Reply refresh(const std::string& refresh_token, const std::string& client_id = "app-1") {
    return token({{"grant_type", "refresh_token"}, {"client_id", client_id}, {"refresh_token", refresh_token}});
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : published_) out.push_back(e.kind);
    return out;
  }
  std::optional<nlohmann::json> last(std::string_view kind) {
    std::lock_guard lock(mu_);
    for (auto it = published_.rbegin(); it != published_.rend(); ++it)
      if (it->kind == kind) return it->data;
    return std::nullopt;
  }
  GatewayRecord record() { return store_.copy(); }
  std::filesystem::path grants_path() const { return dir_.path() / kGrantsFile; }

  testing::TempDir dir_;
  std::mutex mu_;
  std::vector<Published> published_;
  std::function<void(std::string_view)> on_publish_;
  // The members the callback uses are declared above the store, so they exist before it is built
  // and outlive it on destruction.
  GatewayStore store_{dir_.path(), [this](std::string_view kind, nlohmann::json data) {
                        {
                          // The lock ends before on_publish_ runs, so that hook may call kinds()
                          // or last(), which take the same non-recursive mutex.
                          std::lock_guard lock(mu_);
                          published_.push_back({std::string(kind), data});
                        }
                        if (on_publish_) on_publish_(kind);
                      }};
  boost::asio::io_context io_;
  std::int64_t now_ = kUnitStart;
  std::chrono::steady_clock::time_point steady_base_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed_{0};
};

}  // namespace tessivar::gateway
