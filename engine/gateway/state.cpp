/*
 * Keeps the gateway's changing data behind one lock and carries its grants to disk. Callers change
 * the record inside GatewayStore::with and await save_grants for a grant change; a counted use
 * instead arms one delayed write. Both paths and flush_counters end in GrantsWriter::write, which
 * compares versions so that one write can serve several callers. The writer's mutex is taken
 * before the record's lock, so write must not be called from inside with. load_at_start fills the
 * store, and stop resets it and flushes what is armed.
 */
#include "gateway/state.hpp"

#include "base/test_hooks.hpp"
#include "json/file.hpp"
#include "json/instances.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <utility>

namespace tessivar::gateway {

// One write of grants.json at a time, each with the grants as they are when
// it starts; `written` is the newest version on the disk.
struct GatewayStore::GrantsWriter {
  GrantsWriter(std::shared_ptr<runtime::Guarded<GatewayRecord>> r, const std::filesystem::path& path)
      : record(std::move(r)), file(path, files::WriteOptions{.temp = files::TempName::kStem}) {}

  // Returns once a write holding `wanted` or a newer version has ended.
  void write(std::uint64_t wanted) {
    std::lock_guard lock(mu);
    // If callers want versions 5 and 6 and the first one copies the grants at 6, the second finds
    // written at 6 and returns. A change that must reach the disk therefore has to raise
    // grants_version.
    if (written >= wanted) return;
    // The flags are cleared under the same lock as the copy: a use counted before it is in this
    // write, and one counted after it arms a new write.
    auto [grants, version] = record->with([](GatewayRecord& r) {
      r.counters_changed = false;
      r.counters_armed = false;
      return std::pair(r.grants, r.grants_version);
    });
    // Failures are not reported: the grants in memory stay.
    (void)file.save(json::write_pretty(GrantsFile{std::move(grants)}));
    written = version;
  }
  std::uint64_t newest() const {
    return record->with([](GatewayRecord& r) { return r.grants_version; });
  }

  const std::shared_ptr<runtime::Guarded<GatewayRecord>> record;
  files::StateFile file;
  std::mutex mu;
  std::uint64_t written = 0;  // under mu
};

GatewayStore::GatewayStore(std::optional<std::filesystem::path> folder, Publish publisher)
    : dir(std::move(folder)),
      publish(std::move(publisher)),
      port(test_hooks::fixed_port("GATEWAY", kPort)),
      record_(std::make_shared<runtime::Guarded<GatewayRecord>>()),
      grants_(dir ? std::make_shared<GrantsWriter>(record_, *dir / kGrantsFile) : nullptr),
      changed_(std::make_unique<runtime::Notify>()) {}

GatewayStore::~GatewayStore() = default;

bool GatewayStore::claim_counters_write(GatewayRecord& r) const {
  if (!r.counters_changed || r.counters_armed || !grants_) return false;
  r.counters_armed = true;
  return true;
}

void GatewayStore::arm_counters_write() {
  std::shared_ptr<GrantsWriter> writer = grants_;
  // newest() is asked when the write runs, not when it is armed, so changes made during the delay
  // are covered. The captured writer keeps the record alive even if the store is gone by then.
  auto write = [writer] { writer->write(writer->newest()); };
  auto* pool = listener.blocking;
  auto write_off_path = [write, pool] {
    if (pool == nullptr) return write();
    boost::asio::post(*pool, write);
  };
  if (!listener.io) return write_off_path();
  // One timer for every use counted until it fires; the write itself goes
  // to the pool, as it syncs.
  auto timer = std::make_shared<boost::asio::steady_timer>(listener.io, timing.counters_delay);
  // The handler holds the timer itself, as destroying it would cancel the wait. The error code is
  // ignored, so a cancelled wait still writes if its handler runs.
  timer->async_wait([timer, write_off_path](const boost::system::error_code&) { write_off_path(); });
}

boost::asio::awaitable<void> GatewayStore::save_grants() {
  if (!grants_) co_return;
  std::shared_ptr<GrantsWriter> writer = grants_;
  std::uint64_t wanted = writer->newest();
  if (listener.blocking == nullptr) co_return writer->write(wanted);
  co_await runtime::on_pool(*listener.blocking, [&] { writer->write(wanted); });
}

void GatewayStore::flush_counters() {
  if (!grants_) return;
  bool armed = record_->with([](GatewayRecord& r) { return r.counters_armed; });
  if (armed) grants_->write(grants_->newest());
}

std::shared_ptr<runtime::Notify> GatewayStore::track_chat(const std::string& client_id, const std::string& request_id,
                                                          std::uint32_t limit) {
  auto reset = std::make_shared<runtime::Notify>();
  bool admitted = record_->with([&](GatewayRecord& r) {
    // operator[] starts an unknown app at 0. With a limit of 2, two requests raise the count to 2
    // and a third gets null; a limit of 0 refuses every request.
    std::uint32_t& count = r.in_flight[client_id];
    if (count >= limit) return false;
    ++count;
    r.chats.insert_or_assign(request_id, reset);
    return true;
  });
  return admitted ? reset : nullptr;
}

void GatewayStore::end_chat(const std::string& client_id, const std::string& request_id) {
  record_->with([&](GatewayRecord& r) {
    // reset clears chats but not in_flight, so each admitted request must still come here to give
    // its place back. The check above zero keeps the unsigned count from wrapping.
    if (auto it = r.in_flight.find(client_id); it != r.in_flight.end() && it->second > 0) --it->second;
    r.chats.erase(request_id);
  });
}

void GatewayStore::set_link(runtime::TaskHandle link) {
  record_->with([&](GatewayRecord& r) { r.link = std::move(link); });
}

Grants GatewayStore::read_grants_file() {
  if (!grants_) return {};
  return json::read_state_file<GrantsFile>(grants_->file).users;
}

void reset(GatewayRecord& record) {
  if (auto server = std::exchange(record.server, std::nullopt)) server->abort();
  record.running = false;
  record.error.reset();
  record.requests.clear();
  record.tokens.clear();
  // The requests end where they wait, each on its own executor; their
  // release finds them gone from the map.
  for (auto& [id, chat] : record.chats) chat->notify_one();
  record.chats.clear();
}

void stop(GatewayStore& store) {
  store.with([](GatewayRecord& record) {
    reset(record);
    if (record.link) record.link->abort();
  });
  // Called after with has returned, because flush_counters locks the record itself.
  store.flush_counters();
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

  // The loaded grants go in without raising grants_version; it stays 0 like the writer's written,
  // so start-up alone causes no write back.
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
