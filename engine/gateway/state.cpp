#include "gateway/state.hpp"

#include "base/test_hooks.hpp"
#include "json/file.hpp"
#include "json/instances.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tessivar::gateway {

namespace {

// Each turn writes the grants as they are when it starts; a change that
// comes during the write is written by the next turn. Failures are not
// reported: the grants in memory stay.
void write_grants_file(runtime::Guarded<GatewayRecord>& record, files::StateFile& file) {
  for (;;) {
    Grants grants = record.with([](GatewayRecord& r) {
      r.grants_changed = false;
      return r.grants;
    });
    (void)file.save(json::write_pretty(GrantsFile{std::move(grants)}));
    bool again = record.with([](GatewayRecord& r) {
      r.grants_writing = r.grants_changed;
      return r.grants_writing;
    });
    if (!again) return;
  }
}

}  // namespace

GatewayStore::GatewayStore(std::optional<std::filesystem::path> folder, Publish publisher)
    : dir(std::move(folder)),
      publish(std::move(publisher)),
      port(test_hooks::fixed_port("GATEWAY", kPort)),
      record_(std::make_shared<runtime::Guarded<GatewayRecord>>()),
      grants_file_(dir ? std::make_shared<files::StateFile>(*dir / kGrantsFile,
                                                            files::WriteOptions{.temp = files::TempName::kStem})
                       : nullptr),
      changed_(std::make_unique<runtime::Notify>()) {}

GatewayStore::~GatewayStore() = default;

bool GatewayStore::claim_grants_write(GatewayRecord& r) const {
  if (!r.grants_changed || r.grants_writing || !grants_file_) return false;
  r.grants_writing = true;
  return true;
}

void GatewayStore::write_grants() {
  if (listener.blocking == nullptr) return write_grants_file(*record_, *grants_file_);
  boost::asio::post(*listener.blocking, [record = record_, file = grants_file_] { write_grants_file(*record, *file); });
}

bool GatewayStore::track_chat(const std::string& client_id, std::uint32_t limit) {
  return record_->with([&](GatewayRecord& r) {
    std::uint32_t& count = r.in_flight[client_id];
    if (count >= limit) return false;
    ++count;
    return true;
  });
}

void GatewayStore::end_chat(const std::string& client_id) {
  record_->with([&](GatewayRecord& r) {
    if (auto it = r.in_flight.find(client_id); it != r.in_flight.end() && it->second > 0) --it->second;
  });
}

void GatewayStore::set_link(runtime::TaskHandle link) {
  record_->with([&](GatewayRecord& r) { r.link = std::move(link); });
}

Grants GatewayStore::read_grants_file() {
  if (!grants_file_) return {};
  return json::read_state_file<GrantsFile>(*grants_file_).users;
}

void reset(GatewayRecord& record) {
  if (auto server = std::exchange(record.server, std::nullopt)) server->abort();
  record.running = false;
  record.error.reset();
  record.requests.clear();
  record.tokens.clear();
}

void stop(GatewayStore& store) {
  store.with([](GatewayRecord& record) {
    reset(record);
    if (record.link) record.link->abort();
  });
}

void publish_changed(const GatewayStore& store) {
  if (store.publish) store.publish("gateway.changed", nlohmann::json::object());
}

void set_registry_error(GatewayStore& store, std::optional<std::string> message) {
  store.with([&](GatewayRecord& record) { record.registry_error = std::move(message); });
}

std::filesystem::path folder(const std::filesystem::path& home_root) { return home_root / "apps"; }

Loaded load_at_start(const std::filesystem::path& home_root, Publish publish, const std::optional<std::string>& key) {
  auto store = std::make_shared<GatewayStore>(folder(home_root), std::move(publish));
  const std::filesystem::path& dir = *store->dir;

  Grants grants = store->read_grants_file();
  // Nobody else holds the store yet; the record is still only touched under its lock.
  bool enabled = store->with([&](GatewayRecord& record) {
    if (auto settings = json::read_file<SettingsFile>(dir / kSettingsFile)) record.enabled = settings->enabled;
    record.grants = std::move(grants);
    if (auto stored = json::read_file<SignedRegistry>(dir / kRegistryFile, json::FileForm::kText)) {
      // A refusal's reason is dropped: start-up reports nothing.
      if (auto registry = load_registry(*stored, key)) record.registry = std::move(*registry);
    }
    return record.enabled;
  });
  return {store, enabled};
}

}  // namespace tessivar::gateway
