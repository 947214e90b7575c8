// app_state: the engine's one shared state, built once by start-up and handed
// to every handler and task by reference count. It has no lock of its own;
// each member guards itself. Members follow the order of their owners.
#pragma once

#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/notify.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
namespace tessivar::gateway {
class GatewayStore;
}
namespace tessivar::gpu {
class GpuQueue;
}
namespace tessivar::gpu_api {
class GpuLeases;
}
namespace tessivar::ollama {
class LocalRuntime;
}
namespace tessivar::library_sync {
class BackupStore;
}
namespace tessivar::pallex {
struct ImageRuntimeSlot;
}
namespace tessivar::phone_link {
class PhoneLinkStore;
}
namespace tessivar::platform {
class CredentialStore;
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

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> counts_;
};

// What start-up built, in the order it builds it.
struct AppStateInit {
  std::shared_ptr<ollama::LocalRuntime> runtime;  // empty: no child yet
  std::shared_ptr<clients::ClientRegistry> clients;
  std::shared_ptr<runtime::Lifecycle> lifecycle;
  runtime::EventBus events;
  std::uint64_t started_at = 0;
  std::uint16_t port = 0;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<account::AccountStore> account;
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<active_model::ModelState> models;  // from active_model::load_at_start
  std::shared_ptr<catalog::CatalogStore> catalog;  // from catalog::load_at_start
  std::shared_ptr<catalog_api::HostedCache> hosted;
  // The feature state start-up reads itself, in the order it reads it.
  std::shared_ptr<library_sync::BackupStore> library_sync;
  std::shared_ptr<analytics::UsageSharing> analytics;
  std::shared_ptr<phone_link::PhoneLinkStore> phone;
  std::shared_ptr<usage::UsageBook> usage;
  std::shared_ptr<gateway::GatewayStore> gateway;
  // The GPU lease queue, the leases apps hold, the image runtime's process.
  std::shared_ptr<gpu::GpuQueue> gpu;
  std::shared_ptr<gpu_api::GpuLeases> gpu_leases;
  std::shared_ptr<pallex::ImageRuntimeSlot> image_runtime;
};

struct AppState : std::enable_shared_from_this<AppState> {
  explicit AppState(AppStateInit init);

  // The local runtime's supervisor: the one child process and its start lock.
  const std::shared_ptr<ollama::LocalRuntime> runtime;

  // Engine start-up and client registry.
  const std::shared_ptr<clients::ClientRegistry> clients;
  std::shared_ptr<runtime::Lifecycle> lifecycle;

  // HTTP service.
  runtime::EventBus events;
  ConnectedApps connected_apps;
  runtime::Notify shutdown;  // signalled by POST /engine/v1/shutdown
  const std::uint64_t started_at;  // Unix ms
  const std::uint16_t port;        // the port actually bound

  // Secrets: the refresh token, endpoint keys, vault values.
  const std::shared_ptr<platform::CredentialStore> credentials;
  // Account sign-in: the settings (backend address included) and the state.
  const std::shared_ptr<account::AccountStore> account;

  // The runtime's blocking pool, for work that must not hold a worker
  // thread (name lookups of the page fetch).
  boost::asio::thread_pool* const blocking;

  // Model choice, catalog and prices.
  const std::shared_ptr<active_model::ModelState> models;
  const std::shared_ptr<catalog::CatalogStore> catalog;
  const std::shared_ptr<catalog_api::HostedCache> hosted;
  // Library backup, usage analytics, phone link and the gateway for outside
  // apps: each guards itself.
  const std::shared_ptr<library_sync::BackupStore> library_sync;
  const std::shared_ptr<analytics::UsageSharing> analytics;
  const std::shared_ptr<phone_link::PhoneLinkStore> phone;
  const std::shared_ptr<usage::UsageBook> usage;  // flushed by its task and at the stop
  const std::shared_ptr<gateway::GatewayStore> gateway;

  // GPU scheduling: the one lease queue and the leases apps hold through
  // the lease routes (that registry's lock goes before the queue's); the
  // image runtime's process slot, which only the GPU switch and the stop use.
  const std::shared_ptr<gpu::GpuQueue> gpu;
  const std::shared_ptr<gpu_api::GpuLeases> gpu_leases;
  const std::shared_ptr<pallex::ImageRuntimeSlot> image_runtime;
};

bool is_app_connected(const AppState& state, std::string_view app);

}  // namespace tessivar::api
