// The gateway switched on in a test engine with a registry of chat apps,
// for the tests that send outside apps' chats through the listener.
#pragma once

#include "gateway/state.hpp"
#include "paths/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::testing {

// A registry of the signed-in test user in which each client id is an app
// named "Writer" that may chat.
inline gateway::Registry chat_registry(const std::vector<std::string>& client_ids) {
  gateway::Registry r;
  r.v = 1;
  r.user_id = "auth0|user-1";
  r.expires_at = 4'000'000'000'000;
  r.limits.requests_per_minute = 100;
  r.limits.concurrent_chat = 2;
  r.limits.max_input_chars = 10000;
  for (const std::string& id : client_ids) {
    gateway::RegistryApp a;
    a.client_id = id;
    a.name = "Writer";
    a.type = "desktop";
    a.scopes = {"chat"};
    a.access = "public";
    r.apps.push_back(a);
  }
  return r;
}

// The gateway switched on before the engine's state is built, so its
// listener starts with the engine.
inline TestEngineOptions gateway_on() {
  TestEngineOptions options;
  options.before_start = [](const std::filesystem::path&) {
    put(gateway::folder(paths::home_root()) / gateway::kSettingsFile, R"({"enabled": true})");
  };
  return options;
}

}  // namespace tessivar::testing
