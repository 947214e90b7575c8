#include "clients/clients.hpp"

#include "base/clock.hpp"
#include "clients/record.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/uuid.hpp"
#include "files/state_file.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

namespace tessivar::clients {

static_assert(kSecretPrefix.size() == 8, "a client secret starts with 8 fixed characters");
static_assert(kProofLabel.size() == 21 && kProofLabel.back() == ':',
              "the proof label is 21 characters ending in ':', the same in every client");

namespace {

using Path = std::filesystem::path;

constexpr std::string_view kRecordSuffix = ".json";

// A change within this long before a folder snapshot may share its
// timestamps with a later rewrite (file times tick coarsely, down to seconds
// on some file systems), so such a snapshot is not trusted to skip a re-read.
constexpr std::int64_t kSettleNanos = 2'000'000'000;

// Only "<app>.json" with a valid app id is a record: a leftover
// "hub.json.tmp" or a "hub.json.bak" copy must not keep an old secret alive.
bool is_record_name(std::string_view name) {
  if (!name.ends_with(kRecordSuffix)) return false;
  return is_valid_app_id(name.substr(0, name.size() - kRecordSuffix.size()));
}

std::int64_t nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What a reload would read, as far as stat can tell: the record files by
// name with their identity, size and times. A rename over a file changes the
// inode; a write in place changes size or times, or falls in the settle
// window.
struct EntryStamp {
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  bool operator==(const EntryStamp&) const = default;
};

struct FolderStamp {
  bool listed = false;
  std::vector<EntryStamp> entries;  // sorted by name
  bool settled = false;             // every time is older than the settle window
  bool same_as(const FolderStamp& other) const {
    return listed == other.listed && entries == other.entries;
  }
};

std::int64_t realtime_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

FolderStamp take_stamp(const Path& folder) {
  FolderStamp stamp;
  std::int64_t settled_before = realtime_nanos() - kSettleNanos;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return stamp;
  stamp.listed = true;
  stamp.settled = true;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_record_name(name)) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    EntryStamp e{std::move(name), st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim),
                 nanos(st.st_ctim)};
    if (e.mtime >= settled_before || e.ctime >= settled_before) stamp.settled = false;
    stamp.entries.push_back(std::move(e));
  }
  // A listing cut short by an error is no basis for skipping later reads.
  if (ec) stamp.settled = false;
  std::sort(stamp.entries.begin(), stamp.entries.end(),
            [](const EntryStamp& a, const EntryStamp& b) { return a.name < b.name; });
  return stamp;
}

std::string digest_key(std::string_view secret) {
  crypto::Digest d = crypto::sha256(secret);
  return std::string(d.begin(), d.end());
}

// Keyed by the SHA-256 of the secret, so the map's own compare cannot leak
// how much of a guessed secret matches a real one.
using ClientMap = std::unordered_map<std::string, Client>;

std::optional<std::string> find_app(const ClientMap& map, std::string_view secret) {
  auto it = map.find(digest_key(secret));
  if (it == map.end()) return std::nullopt;
  const std::string& stored = it->second.secret;
  if (stored.size() != secret.size() ||
      CRYPTO_memcmp(stored.data(), secret.data(), secret.size()) != 0)
    return std::nullopt;
  return it->second.app;
}

std::optional<std::string> find_secret(const ClientMap& map, std::string_view app) {
  for (const auto& [key, client] : map)
    if (client.app == app) return client.secret;
  return std::nullopt;
}

std::string new_secret() {
  std::string secret(kSecretPrefix);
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
  return std::all_of(app.begin(), app.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string ping_proof(std::string_view secret, std::string_view nonce) {
  std::string message(kProofLabel);
  message += nonce;
  return crypto::hex(crypto::hmac_sha256(secret, message));
}

struct ClientRegistry::Impl {
  explicit Impl(Path dir) : folder(std::move(dir)) {}

  // Reads the records `fresh` lists and swaps the new map in. The caller
  // holds reload_lock; map_lock is taken only for the swap, so lookups never
  // wait on the disk.
  void read_folder(FolderStamp fresh) {
    ClientMap next;
    for (const auto& entry : fresh.entries) {
      auto bytes = files::read(folder / entry.name);
      if (!bytes) continue;
      auto client = parse_record(*bytes);
      if (!client) continue;
      std::string key = digest_key(client->secret);
      next.insert_or_assign(std::move(key), std::move(*client));
    }
    stamp = std::move(fresh);
    std::lock_guard lock(map_lock);
    map.swap(next);
  }

  void reload() {
    std::lock_guard lock(reload_lock);
    read_folder(take_stamp(folder));
  }

  // A lookup miss: re-read only when the folder may have changed, so
  // unknown secrets cost a listing and a stat per record, not a read.
  void reload_if_changed() {
    std::lock_guard lock(reload_lock);
    FolderStamp fresh = take_stamp(folder);
    if (stamp.settled && fresh.same_as(stamp)) return;
    read_folder(std::move(fresh));
  }

  template <class Find>
  std::optional<std::string> look_up(Find find) {
    {
      std::lock_guard lock(map_lock);
      if (auto found = find(map)) return found;
    }
    reload_if_changed();
    std::lock_guard lock(map_lock);
    return find(map);
  }

  const Path folder;
  // One reader of the folder at a time; taken before map_lock, never after.
  std::mutex reload_lock;
  FolderStamp stamp;  // guarded by reload_lock
  mutable std::mutex map_lock;
  ClientMap map;  // guarded by map_lock
};

ClientRegistry::ClientRegistry(std::filesystem::path clients_dir)
    : impl_(std::make_unique<Impl>(std::move(clients_dir))) {}

ClientRegistry::~ClientRegistry() = default;
ClientRegistry::ClientRegistry(ClientRegistry&& other) noexcept = default;
ClientRegistry& ClientRegistry::operator=(ClientRegistry&& other) noexcept = default;

const std::filesystem::path& ClientRegistry::folder() const { return impl_->folder; }

void ClientRegistry::reload() { impl_->reload(); }

std::vector<Client> ClientRegistry::list() const {
  std::vector<Client> clients;
  {
    std::lock_guard lock(impl_->map_lock);
    clients.reserve(impl_->map.size());
    for (const auto& [key, client] : impl_->map) clients.push_back(client);
  }
  std::sort(clients.begin(), clients.end(),
            [](const Client& a, const Client& b) { return a.app < b.app; });
  return clients;
}

std::optional<std::string> ClientRegistry::app_for_secret(std::string_view secret) {
  return impl_->look_up([secret](const ClientMap& map) { return find_app(map, secret); });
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
  Path file = impl_->folder / (std::string(app) + std::string(kRecordSuffix));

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
  impl_->reload();
  return client;
}

bool ClientRegistry::remove(std::string_view app) {
  if (!is_valid_app_id(app)) return false;
  std::error_code ec;
  bool deleted =
      std::filesystem::remove(impl_->folder / (std::string(app) + std::string(kRecordSuffix)), ec);
  impl_->reload();
  return deleted && !ec;
}

}  // namespace tessivar::clients
