#include "gateway/state.hpp"

#include "base/test_hooks.hpp"
#include "json/file.hpp"
#include "runtime/notify.hpp"

namespace tessivar::gateway {

GatewayStore::GatewayStore(std::optional<std::filesystem::path> folder, Publish publisher)
    : dir(std::move(folder)), publish(std::move(publisher)), port(test_hooks::fixed_port("GATEWAY", kPort)),
      changed_(std::make_unique<runtime::Notify>()) {}

GatewayStore::~GatewayStore() = default;

void reset(GatewayRecord& record) {
  if (auto server = std::exchange(record.server, std::nullopt)) server->abort();
  record.running = false;
  record.error.reset();
  record.requests.clear();
  record.tokens.clear();
  record.chat_senders.clear();
  for (auto& [id, task] : record.chat_tasks) task.abort();
  record.chat_tasks.clear();
}

void stop(GatewayStore& store) {
  store.record.with([](GatewayRecord& record) {
    reset(record);
    if (record.link) record.link->abort();
  });
}

void publish_changed(const GatewayStore& store) {
  if (store.publish) store.publish("gateway.changed", nlohmann::json::object());
}

void set_registry_error(GatewayStore& store, std::optional<std::string> message) {
  store.record.with([&](GatewayRecord& record) { record.registry_error = std::move(message); });
}

std::filesystem::path folder(const std::filesystem::path& home_root) { return home_root / "apps"; }

Loaded load_at_start(const std::filesystem::path& home_root, Publish publish,
                     const std::optional<std::string>& key) {
  auto store = std::make_shared<GatewayStore>(folder(home_root), std::move(publish));
  const std::filesystem::path& dir = *store->dir;

  // Nobody else holds the store yet; the record is still only touched under its lock.
  bool enabled = store->record.with([&](GatewayRecord& record) {
    if (auto settings = json::read_file<SettingsFile>(dir / kSettingsFile)) record.enabled = settings->enabled;
    if (auto grants = json::read_file<GrantsFile>(dir / kGrantsFile)) record.grants = std::move(grants->users);
    if (auto stored = json::read_file<SignedRegistry>(dir / kRegistryFile, json::FileForm::kText)) {
      // A refusal's reason is dropped: start-up reports nothing.
      if (auto registry = load_registry(*stored, key)) record.registry = std::move(*registry);
    }
    return record.enabled;
  });
  return {store, enabled};
}

}  // namespace tessivar::gateway
