#include "clients/clients.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/programs.hpp"
#include "clients/access.hpp"
#include "clients/record.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/uuid.hpp"
#include "files/state_file.hpp"
#include "platform/folder_watch.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tessivar::clients {

static_assert(programs::kClientSecretPrefix.size() == 8, "a client secret starts with 8 fixed characters");
static_assert(kProofLabel.size() == 21 && kProofLabel.back() == ':',
              "the proof label is 21 characters ending in ':', the same in every client");

namespace {

namespace asio = boost::asio;
using Path = std::filesystem::path;

constexpr std::string_view kRecordSuffix = ".json";

// A change within this long before the folder's times were read may share
// those times with a later change (file times tick coarsely, down to seconds
// on some file systems), so such times are not trusted to skip a re-read.
constexpr std::int64_t kSettleNanos = 2'000'000'000;

// Only "<app>.json" with a valid app id is a record: a leftover
// "hub.json.tmp" or a "hub.json.bak" copy must not keep an old secret alive.
bool is_record_name(std::string_view name) {
  if (!name.ends_with(kRecordSuffix)) return false;
  return is_valid_app_id(name.substr(0, name.size() - kRecordSuffix.size()));
}

std::string record_name(std::string_view app) { return std::string(app) + std::string(kRecordSuffix); }

crypto::Digest digest_key(std::string_view secret) { return crypto::sha256(secret); }

// A SHA-256 is evenly spread already: its first bytes are the hash.
struct DigestHash {
  std::size_t operator()(const crypto::Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// A client and the file it was read from, which names it for removal.
struct Entry {
  Client client;
  std::string file;
};

// Keyed by the SHA-256 of the secret, so the map's own compare cannot leak
// how much of a guessed secret matches a real one. `by_app` leads from an
// app id to its key, so the ping's lookup by app is as flat as the guard's
// by secret; it is rebuilt whenever the records change, which is rare.
struct ClientMap {
  std::unordered_map<crypto::Digest, Entry, DigestHash> by_secret;
  std::unordered_map<std::string, crypto::Digest> by_app;

  void index() {
    by_app.clear();
    by_app.reserve(by_secret.size());
    for (const auto& [key, entry] : by_secret) by_app.try_emplace(entry.client.app, key);
  }
};

// `key` is the secret's digest, made before the map's lock is taken.
std::optional<std::string> find_app(const ClientMap& map, const crypto::Digest& key, std::string_view secret) {
  auto it = map.by_secret.find(key);
  if (it == map.by_secret.end()) return std::nullopt;
  const std::string& stored = it->second.client.secret;
  if (!crypto::equal_constant_time(stored, secret)) return std::nullopt;
  return it->second.client.app;
}

std::optional<std::string> find_secret(const ClientMap& map, std::string_view app) {
  auto it = map.by_app.find(std::string(app));
  if (it == map.by_app.end()) return std::nullopt;
  return map.by_secret.at(it->second).client.secret;
}

std::string new_secret() {
  std::string secret(programs::kClientSecretPrefix);
  secret += crypto::uuid_v4();
  secret += crypto::uuid_v4();
  return secret;
}

// Registration reads, decides and writes; two callers in one process must
// not interleave, or one would hand out a secret the other overwrote.
std::mutex& register_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool is_valid_app_id(std::string_view app) {
  if (app.empty() || app.size() > 32) return false;
  return std::all_of(app.begin(), app.end(),
                     [](char c) { return ascii::is_lower(c) || ascii::is_digit(c) || c == '-'; });
}

std::string ping_proof(std::string_view secret, std::string_view nonce) {
  std::string message(kProofLabel);
  message += nonce;
  return crypto::hex(crypto::hmac_sha256(secret, message));
}

struct ClientRegistry::Impl : std::enable_shared_from_this<Impl> {
  Impl(Path dir, std::shared_ptr<FolderAccess> a) : folder(std::move(dir)), access(std::move(a)) {}

  // One look: may the folder have changed since the last re-read began?
  // The caller holds change_lock.
  bool changed_locked() {
    if (stale) return true;
    if (watch) return watch->changed();
    return !(settled && access->times(folder) == times);
  }

  // Readies what the next look compares against, before the folder is
  // listed, so a change during the listing is seen by the next look.
  void arm_locked() {
    if (watch && watch->alive()) {
      watch->changed();  // what came before is in the listing that follows
      return;
    }
    watch = access->watch(folder);
    if (watch) return;
    times = access->times(folder);
    std::int64_t settled_before = access->now_nanos() - kSettleNanos;
    settled = !times || (times->mtime < settled_before && times->ctime < settled_before);
  }

  // Reads every record and swaps the new map in; lookups meanwhile answer
  // from the old one.
  void read_folder() {
    std::lock_guard one_reader(read_lock);
    {
      std::lock_guard lock(change_lock);
      arm_locked();
    }
    Listing listing = access->list(folder);
    ClientMap next;
    for (const auto& name : listing.names) {
      if (!is_record_name(name)) continue;
      auto bytes = access->read(folder / name);
      if (!bytes) continue;
      auto client = parse_record(*bytes);
      if (!client) continue;
      crypto::Digest key = digest_key(client->secret);
      next.by_secret.insert_or_assign(key, Entry{std::move(*client), name});
    }
    next.index();
    {
      // A listing cut short is no basis for skipping later reads.
      std::lock_guard lock(change_lock);
      stale = listing.broke_off;
    }
    std::lock_guard lock(map_lock);
    std::swap(map, next);
  }

  // Runs queued re-reads until none is asked for, then wakes the waiters.
  void run_rereads() {
    for (;;) {
      read_folder();
      std::lock_guard lock(change_lock);
      if (!again) {
        queued = false;
        ++finished;
        reread_done.notify_all();
        return;
      }
      again = false;
    }
  }

  // After a miss: true when a re-read has brought the map up to date.
  bool refresh_after_miss() {
    std::unique_lock lock(change_lock);
    bool changed = changed_locked();
    if (!changed && !queued) return false;
    std::uint64_t seen = finished;
    if (changed && queued) again = true;  // the running re-read may have listed too early
    if (changed && !queued) {
      queued = true;
      if (pool == nullptr) {
        lock.unlock();
        run_rereads();
        return true;
      }
      asio::post(*pool, [self = shared_from_this()] { self->run_rereads(); });
    }
    return reread_done.wait_for(lock, kRereadWait, [&] { return finished > seen; });
  }

  template <class Find>
  std::optional<std::string> find_in_map(Find find) {
    std::lock_guard lock(map_lock);
    return find(map);
  }

  template <class Find>
  std::optional<std::string> look_up(Find find) {
    if (auto found = find_in_map(find)) return found;
    if (!refresh_after_miss()) return std::nullopt;
    return find_in_map(find);
  }

  // The record of file `name` becomes `client`, or leaves when there is none.
  void replace_record(const std::string& name, const std::optional<Client>& client) {
    std::lock_guard lock(map_lock);
    std::erase_if(map.by_secret, [&](const auto& item) { return item.second.file == name; });
    if (client) map.by_secret.insert_or_assign(digest_key(client->secret), Entry{*client, name});
    map.index();
  }

  const Path folder;
  const std::shared_ptr<FolderAccess> access;

  // One reader of the folder at a time; taken before change_lock and
  // map_lock, never after.
  std::mutex read_lock;

  // What the last re-read vouches for and the re-reads asked for, guarded by
  // change_lock.
  std::mutex change_lock;
  std::condition_variable reread_done;
  std::unique_ptr<platform::FolderWatch> watch;  // none: the folder's times decide
  std::optional<FolderTimes> times;
  bool settled = false;  // the times are old enough to vouch; never before a first read
  bool stale = false;    // the last listing broke off
  bool queued = false;   // a re-read is queued or running
  bool again = false;    // a change came after the running re-read began
  std::uint64_t finished = 0;
  asio::thread_pool* pool = nullptr;

  mutable std::mutex map_lock;
  ClientMap map;  // guarded by map_lock
};

ClientRegistry::ClientRegistry(std::filesystem::path clients_dir, std::shared_ptr<FolderAccess> access)
    : impl_(std::make_shared<Impl>(std::move(clients_dir), access ? std::move(access) : disk_access())) {}

ClientRegistry::~ClientRegistry() = default;
ClientRegistry::ClientRegistry(ClientRegistry&& other) noexcept = default;
ClientRegistry& ClientRegistry::operator=(ClientRegistry&& other) noexcept = default;

const std::filesystem::path& ClientRegistry::folder() const { return impl_->folder; }

void ClientRegistry::reread_on(asio::thread_pool& pool) {
  std::lock_guard lock(impl_->change_lock);
  impl_->pool = &pool;
}

void ClientRegistry::reload() { impl_->read_folder(); }

std::vector<Client> ClientRegistry::list() const {
  std::vector<Client> clients;
  {
    std::lock_guard lock(impl_->map_lock);
    clients.reserve(impl_->map.by_secret.size());
    for (const auto& [key, entry] : impl_->map.by_secret) clients.push_back(entry.client);
  }
  std::sort(clients.begin(), clients.end(), [](const Client& a, const Client& b) { return a.app < b.app; });
  return clients;
}

std::optional<std::string> ClientRegistry::app_for_secret(std::string_view secret) {
  const crypto::Digest key = digest_key(secret);
  return impl_->look_up([&key, secret](const ClientMap& map) { return find_app(map, key, secret); });
}

std::optional<std::string> ClientRegistry::secret_for_app(std::string_view app) {
  if (!is_valid_app_id(app)) return std::nullopt;
  return impl_->look_up([app](const ClientMap& map) { return find_secret(map, app); });
}

Result<Client, std::string> ClientRegistry::register_app(std::string_view app, bool rotate) {
  if (!is_valid_app_id(app)) return Err("Invalid app id: " + std::string(app));
  std::lock_guard lock(register_lock());
  auto made = files::create_folders(impl_->folder);
  if (!made) return Err("Could not create the clients folder: " + made.error());
  std::string name = record_name(app);
  Path file = impl_->folder / name;

  if (!rotate) {
    auto bytes = files::read(file);
    if (bytes) {
      if (auto existing = parse_record(*bytes)) return std::move(*existing);
    }
    // A record that exists but is unreadable is kept as "<app>.json.bad"
    // rather than overwritten unseen.
    if (bytes || bytes.error() == files::ReadError::kUnreadable) files::set_aside(file);
  }

  Client client{std::string(app), new_secret(), clock::unix_ms()};
  auto written = files::write(file, render_record(client));
  if (!written) return Err("Could not write the client file: " + written.error());
  impl_->replace_record(name, client);
  return client;
}

bool ClientRegistry::remove(std::string_view app) {
  if (!is_valid_app_id(app)) return false;
  std::string name = record_name(app);
  std::error_code ec;
  bool deleted = std::filesystem::remove(impl_->folder / name, ec);
  impl_->replace_record(name, std::nullopt);
  return deleted && !ec;
}

}  // namespace tessivar::clients
