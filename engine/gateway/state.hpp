// gateway/state: GatewayState, the gateway's one shared record: its folder,
// its event publisher, its port, and behind one mutex everything that changes
// (switch, registry, grants, consent requests, tokens, per-app counters,
// listener status); and how start-up builds it from the three files in the
// apps folder of the home root.
#pragma once

#include "gateway/records.hpp"
#include "gateway/registry.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tessivar::gateway {

inline constexpr std::uint16_t kPort = 48488;  // fixed: outside apps are configured with it
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kGrantsFile = "grants.json";
inline constexpr const char* kRegistryFile = "registry.json";

// Puts one gateway event (kind, data) on the engine's event bus.
using Publish = std::function<void(std::string_view kind, nlohmann::json data)>;

// Guarded by GatewayState::mutex.
struct GatewayInner {
  std::optional<std::string> error;  // the listener's last failure
  std::optional<std::string> user_id;
  std::optional<Registry> registry;
  std::optional<std::string> registry_error;  // the last failed sync's message
  Grants grants;
  std::unordered_map<std::string, ConsentRequest> requests;  // by request id
  std::unordered_map<std::string, IssuedToken> tokens;        // by token hash
  // Per client id: the admitted requests of the last minute, oldest first,
  // and the chat and image requests running now.
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> rate_windows;
  std::unordered_map<std::string, std::uint32_t> in_flight;
  bool enabled = false;
  bool running = false;
};

struct GatewayState {
  GatewayState(std::optional<std::filesystem::path> folder, Publish publisher)
      : dir(std::move(folder)), publish(std::move(publisher)) {}

  // The apps folder of the home root, never moved with the data folder;
  // while absent no gateway file is read or written.
  const std::optional<std::filesystem::path> dir;
  const Publish publish;
  const std::uint16_t port = kPort;

  std::mutex mutex;
  GatewayInner inner;
};

// The gateway's folder below the home root.
std::filesystem::path folder(const std::filesystem::path& home_root);

struct Loaded {
  std::shared_ptr<GatewayState> state;
  bool enabled = false;  // start the listener
};

// Reads settings.json, grants.json and registry.json; a file that cannot be
// used leaves its part at the default, and a refused registry leaves no
// registry and no error text. The registry is checked under `key`.
Loaded load_at_start(const std::filesystem::path& home_root, Publish publish,
                     const std::optional<std::string>& key = registry_key());

}  // namespace tessivar::gateway
