// app_state: the engine's one shared state, built once by start-up and handed
// to every handler and task by reference count. It has no lock of its own;
// each member guards itself. Members follow the order of their owners.
#pragma once

#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/notify.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace boost::asio {
class thread_pool;
}

// The stores are only pointed to here: a handler includes the header of the
// store it uses, and a new store adds one line below and one to build_state.
namespace tessivar::account {
class AccountStore;
}
namespace tessivar::active_model {
class ModelState;
}
namespace tessivar::analytics {
class UsageSharing;
}
namespace tessivar::catalog {
class CatalogStore;
}
namespace tessivar::catalog_api {
class HostedCache;
}
namespace tessivar::clients {
class ClientRegistry;
}
namespace tessivar::darovo {
class DarovoStore;
}
namespace tessivar::darovo_api {
class FlightQueue;
}
namespace tessivar::dictation {
class DictationSlot;
}
namespace tessivar::gateway {
class GatewayStore;
}
namespace tessivar::gpu {
class GpuQueue;
}
namespace tessivar::gpu_api {
class GpuLeases;
}
namespace tessivar::handoffs {
class HandoffStore;
}
namespace tessivar::mcp {
class McpManager;
}
namespace tessivar::memory_api {
class MemoryState;
}
namespace tessivar::ollama {
class LocalRuntime;
struct InstallSettings;
}// namespace tessivar::ollama
namespace tessivar::pull_api {
class PullTable;
}
namespace tessivar::llm_api {
class AccessCheck;
}
namespace tessivar::help_api {
class HelpState;
}
namespace tessivar::library {
class Library;
}
namespace tessivar::library_sync {
class BackupStore;
}
namespace tessivar::packs {
class PackManager;
}
namespace tessivar::pallex {
class ImageRuntimeSlot;
}
namespace tessivar::pallex_api {
class CreationJobs;
class MediaModelCache;
}// namespace tessivar::pallex_api
namespace tessivar::phone_link {
class PhoneLinkStore;
}
namespace tessivar::platform {
class CredentialStore;
}
namespace tessivar::road {
class SessionTable;
struct Links;
}// namespace tessivar::road
namespace tessivar::storage {
class MoveState;
}
namespace tessivar::teams {
class TeamStore;
}
namespace tessivar::usage {
class UsageBook;
}
namespace tessivar::api {

// Open event streams per app. Entries are never removed; counts never go
// below 0.
class ConnectedApps {
 public:
  void open(const std::string& app);
  void close(const std::string& app);
  bool is_connected(std::string_view app) const;
  // How many apps hold at least one stream: an app may hold several (the
  // hub's page and its chat each keep one), and it is still one app.
  std::uint64_t open_apps() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> counts_;
};

// What start-up builds, in the order it builds it: each store is named once,
// here, and main::build_state fills it.
struct AppStateInit {
  // Whether the data folder is being moved: the move claims it, the starts
  // of the runtime and of pack installs refuse while it is claimed.
  std::shared_ptr<storage::MoveState> data_move;
  // The local runtime's supervisor: the one child process and its start lock.
  std::shared_ptr<ollama::LocalRuntime> runtime;
  // Where the runtime's release archive comes from and what it must hash to.
  std::shared_ptr<const ollama::InstallSettings> runtime_install;
  // The model downloads running now, by name.
  std::shared_ptr<pull_api::PullTable> pulls;
  // Their names, for the status route: the frame reads no feature's store.
  std::function<std::vector<std::string>()> pull_names;

  // Engine start-up and client registry.
  std::shared_ptr<clients::ClientRegistry> clients;
  std::shared_ptr<runtime::Lifecycle> lifecycle;

  // HTTP service.
  runtime::EventBus events;
  std::uint64_t started_at = 0;  // Unix ms
  std::uint16_t port = 0;        // the port actually bound

  // MCP servers: the registry path, the server table and the logs; nothing
  // is read or started until the first use.
  std::shared_ptr<mcp::McpManager> mcp;
  // Memory: its database, opened on first use, and the memory switch.
  std::shared_ptr<memory_api::MemoryState> memory;
  // Model packs: the built-in manifest, the one install slot and the GPU
  // facts once probed.
  std::shared_ptr<packs::PackManager> packs;

  // Secrets: the refresh token, endpoint keys, vault values.
  std::shared_ptr<platform::CredentialStore> credentials;
  // Account sign-in: the settings (backend address included) and the state.
  std::shared_ptr<account::AccountStore> account;

  // The runtime's blocking pool, for work that must not hold a worker
  // thread (name lookups of the page fetch).
  boost::asio::thread_pool* blocking = nullptr;

  // Model choice, catalog and prices.
  std::shared_ptr<active_model::ModelState> models;  // from active_model::load_at_start
  std::shared_ptr<catalog::CatalogStore> catalog;     // from catalog::load_at_start
  std::shared_ptr<catalog_api::HostedCache> hosted;
  // The shared library: its index file under the home root and the cached
  // listing of everything the apps share.
  std::shared_ptr<library::Library> library;
  // The handoffs between apps: memory only, empty at start-up.
  std::shared_ptr<handoffs::HandoffStore> handoffs;
  // Which model each app run used last, and when the account's custom
  // endpoint access was last read: memory only, empty at start-up.
  std::shared_ptr<road::SessionTable> llm_sessions;
  std::shared_ptr<llm_api::AccessCheck> custom_access_checked_at;
  // What the inference roads call in modules they may not include.
  std::shared_ptr<const road::Links> road_links;
  // Agents, teams and which app works with which: teams.json in the home root.
  std::shared_ptr<teams::TeamStore> teams;
  // Keys the media links' tokens: new random bytes at every start, never
  // written anywhere, so links die with the run.
  std::array<std::uint8_t, 32> media_key{};
  // Library backup, usage analytics, phone link, the usage book and the
  // gateway for outside apps: each guards itself.
  std::shared_ptr<library_sync::BackupStore> library_sync;
  std::shared_ptr<analytics::UsageSharing> analytics;
  std::shared_ptr<phone_link::PhoneLinkStore> phone;
  // Help questions: the shared client and the device id, each made once.
  std::shared_ptr<help_api::HelpState> help;
  std::shared_ptr<usage::UsageBook> usage;  // flushed by its task and at the stop
  // Automation: bots, flight index and open flights, the vault.
  std::shared_ptr<darovo::DarovoStore> darovo;
  // The flight queue, the starter wake-up, the flights in the air and
  // their runners: memory only, empty at start-up.
  std::shared_ptr<darovo_api::FlightQueue> flights;
  std::shared_ptr<gateway::GatewayStore> gateway;
  // Creation: the waiting and running jobs (memory only) and the hosted
  // creation models as last fetched.
  std::shared_ptr<pallex_api::CreationJobs> creation_jobs;
  std::shared_ptr<pallex_api::MediaModelCache> media_models;

  // GPU scheduling: the one lease queue and the leases apps hold through
  // the lease routes (that registry's lock goes before the queue's); the
  // image runtime's process slot, which only the GPU switch and the stop use.
  std::shared_ptr<gpu::GpuQueue> gpu;
  std::shared_ptr<gpu_api::GpuLeases> gpu_leases;
  std::shared_ptr<pallex::ImageRuntimeSlot> image_runtime;

  // Dictation: the newest session's control and id, the id counter and the
  // sessions' settings; empty at start-up.
  std::shared_ptr<dictation::DictationSlot> dictation;
};

// The stores start-up built, and what the HTTP service keeps for itself.
// Nothing replaces a store once built.
struct AppState : AppStateInit, std::enable_shared_from_this<AppState> {
  explicit AppState(AppStateInit init) : AppStateInit(std::move(init)) {}

  ConnectedApps connected_apps;
  runtime::Notify shutdown;  // signalled by POST /engine/v1/shutdown
};

bool is_app_connected(const AppState& state, std::string_view app);

// Every change to what the library shows drops its cached list first, then
// publishes "library.changed" with {}.
void announce_library_change(AppState& state);

}  // namespace tessivar::api
