#include "gateway/state.hpp"

#include "base/test_hooks.hpp"
#include "json/file.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tessivar::gateway {

GatewayStore::GatewayStore(std::optional<std::filesystem::path> folder, Publish publisher)
    : dir(std::move(folder)), publish(std::move(publisher)), port(test_hooks::fixed_port("GATEWAY", kPort)),
      grants_writer(dir ? std::make_shared<GrantsWriter>(*dir / kGrantsFile) : nullptr),
      changed_(std::make_unique<runtime::Notify>()) {}

GatewayStore::~GatewayStore() = default;

GrantsWriter::GrantsWriter(std::filesystem::path file)
    : file_(std::move(file), files::WriteOptions{.temp = files::TempName::kStem}) {}

void GrantsWriter::submit(std::uint64_t number, std::string bytes, boost::asio::thread_pool* pool) {
  {
    std::lock_guard lock(mu_);
    if (number <= newest_) return;  // a newer one came first
    newest_ = number;
    next_ = std::move(bytes);
    if (busy_) return;  // the running drain takes it
    busy_ = true;
  }
  if (pool == nullptr) return drain();
  boost::asio::post(*pool, [self = shared_from_this()] { self->drain(); });
}

// One drain at a time, so the writes keep their order.
void GrantsWriter::drain() {
  for (;;) {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      if (!next_) {
        busy_ = false;
        return;
      }
      bytes = std::move(*next_);
      next_.reset();
    }
    (void)file_.save(bytes);
  }
}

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
    // An unreadable grants.json is set aside before the first save replaces it.
    record.grants = json::read_state_file<GrantsFile>(store->grants_writer->file()).users;
    if (auto stored = json::read_file<SignedRegistry>(dir / kRegistryFile, json::FileForm::kText)) {
      // A refusal's reason is dropped: start-up reports nothing.
      if (auto registry = load_registry(*stored, key)) record.registry = std::move(*registry);
    }
    return record.enabled;
  });
  return {store, enabled};
}

}  // namespace tessivar::gateway
