// clients: the registry of client apps. Owns the clients folder's records
// (<app>.json with the app's secret), the in-memory map from secret to
// client, the app id rule and the ping proof that lets a client check that
// the engine answering is the user's own.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::clients {

class FolderAccess;

// Ties a ping proof to its one use; the hub uses the same label.
inline constexpr std::string_view kProofLabel = "tessivar-engine-ping:";

struct Client {
  std::string app;
  std::string secret;
  std::uint64_t created_at = 0;  // Unix ms
  bool operator==(const Client&) const = default;
};

// How long a miss waits for its re-read on the pool before answering from
// the records it has: a pool busy with slow work must not hold a request.
inline constexpr std::chrono::milliseconds kRereadWait{2'000};

// 1 to 32 bytes of a-z, 0-9 and '-'.
bool is_valid_app_id(std::string_view app);

// 64 lower-case hex digits of HMAC-SHA256(secret, label + nonce).
std::string ping_proof(std::string_view secret, std::string_view nonce);

// Lookups read an in-memory copy of the records. A miss asks whether the
// folder changed since the copy was read, with one look at the folder (an
// inotify watch, or the folder's own times where no watch can be had), and
// only then re-reads it.
class ClientRegistry {
 public:
  // `access` is the disk unless a test counts the looks.
  explicit ClientRegistry(std::filesystem::path clients_dir, std::shared_ptr<FolderAccess> access = nullptr);
  ~ClientRegistry();
  ClientRegistry(ClientRegistry&& other) noexcept;
  ClientRegistry& operator=(ClientRegistry&& other) noexcept;
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  const std::filesystem::path& folder() const;

  // From now on the re-reads that misses ask for run on `pool`, and a miss
  // waits for its re-read there (at most kRereadWait) instead of reading
  // the folder itself. Without a pool the missing caller reads.
  void reread_on(boost::asio::thread_pool& pool);

  // Rebuilds the map from the "<app>.json" files whose stem is a valid app
  // id; nothing else in the folder is a record.
  void reload();
  std::vector<Client> list() const;  // sorted by app id
  // On a miss both lookups re-read the folder once, unless one look shows
  // it unchanged since the last read.
  std::optional<std::string> app_for_secret(std::string_view secret);
  std::optional<std::string> secret_for_app(std::string_view app);
  // Keeps an existing record unless `rotate`; errors are whole user texts.
  // Calls within one process take turns. The written record replaces the
  // file's old one in memory, without a re-read.
  Result<Client, std::string> register_app(std::string_view app, bool rotate);
  // True when the file was deleted; its record leaves memory either way.
  bool remove(std::string_view app);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with re-reads queued on the pool
};

}  // namespace tessivar::clients
