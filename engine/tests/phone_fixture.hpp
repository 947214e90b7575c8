// The phone link's test rig: a test engine that signs in through the
// identity double, the link's clock held by the test, and a phone asking
// through the access check as the relay's handlers will.
#pragma once

#include "api/app_state.hpp"
#include "doubles/identity_double.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/state.hpp"
#include "phone_link/status.hpp"
#include "runtime/events.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::testing {

inline constexpr const char* kPhoneClient = "test-client";
inline constexpr const char* kUserOne = "auth0|user-1";
inline constexpr const char* kUserTwo = "auth0|user-2";
// Far from 0, so a step back is no wrap.
inline constexpr std::uint64_t kStartMs = 1'700'000'000'000;

class PhoneRig : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A fresh engine; `before` writes files it reads at start.
  void start(std::function<void(const std::filesystem::path&)> before = nullptr) {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    events_.reset();
    engine_.reset();
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kPhoneClient);
    options.before_start = std::move(before);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    app_ = engine_->add_client("shellet");
    store().set_clock([this] { return now_.load(); });
    events_ = std::make_unique<runtime::EventSubscription>(runtime::subscribe(state().events));
  }

  api::AppState& state() { return engine_->state(); }
  phone_link::PhoneLinkStore& store() { return *state().phone; }
  std::filesystem::path phone_file() { return paths::engine_dir() / phone_link::kSettingsFile; }
  void advance(std::uint64_t ms) { now_ += ms; }

  void sign_in_as(const std::string& sub) {
    doubles::IdentityUser user;
    user.sub = sub;
    identity_.set_user(user);
    ASSERT_TRUE(engine_->sign_in(hub_));
  }
  void switch_on() { ASSERT_TRUE(phone_link::switch_link(state(), true).ok()); }

  // What the access check answers the phone `id`; "" when it is served.
  std::string ask(const std::string& id, const std::string& name = "Pixel 8") {
    return ask_with(nlohmann::json{{"device", {{"id", id}, {"name", name}}}});
  }
  std::string ask_with(const nlohmann::json& params) {
    auto refused = phone_link::check_access(state(), params);
    return refused ? std::string(*refused) : std::string();
  }

  // The newest request of `device` from account `sub`, live or not.
  std::string request_of(const std::string& device, const std::string& sub = kUserOne) {
    std::string id;
    for (const auto& r : store().pending.copy()) {
      if (r.device_id == device && r.user_id == sub) id = r.request_id;
    }
    return id;
  }

  phone_link::Settings settings() { return store().settings.copy(); }
  std::vector<std::string> kinds_published() {
    std::vector<std::string> out;
    while (auto next = events_->try_read()) {
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next)) out.push_back(e->kind);
    }
    return out;
  }
  std::vector<nlohmann::json> published(std::string_view kind) { return events_of(*events_, kind); }

  doubles::IdentityDouble identity_{kPhoneClient};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::atomic<std::uint64_t> now_{kStartMs};
  std::unique_ptr<TestEngine> engine_;
  std::unique_ptr<runtime::EventSubscription> events_;
  std::string hub_, app_;
};

}  // namespace tessivar::testing
