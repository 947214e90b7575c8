// clients: the registry of client apps. Owns the clients folder's records
// (<app>.json with the app's secret), the in-memory map from secret to
// client, the app id rule and the ping proof that lets a client check that
// the engine answering is the user's own.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::clients {

// Marks a text as an engine client secret; shared with the hub.
inline constexpr std::string_view kSecretPrefix = "tsv-cli-";
// Ties a ping proof to its one use; the hub uses the same label.
inline constexpr std::string_view kProofLabel = "tessivar-engine-ping:";

struct Client {
  std::string app;
  std::string secret;
  std::uint64_t created_at = 0;  // Unix ms
  bool operator==(const Client&) const = default;
};

// 1 to 32 bytes of a-z, 0-9 and '-'.
bool is_valid_app_id(std::string_view app);

// 64 lower-case hex digits of HMAC-SHA256(secret, label + nonce).
std::string ping_proof(std::string_view secret, std::string_view nonce);

class ClientRegistry {
 public:
  explicit ClientRegistry(std::filesystem::path clients_dir);
  ~ClientRegistry();
  ClientRegistry(ClientRegistry&& other) noexcept;
  ClientRegistry& operator=(ClientRegistry&& other) noexcept;
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  const std::filesystem::path& folder() const;

  // Rebuilds the map from the "<app>.json" files whose stem is a valid app
  // id; nothing else in the folder is a record.
  void reload();
  std::vector<Client> list() const;  // sorted by app id
  // On a miss both lookups re-read the folder once, unless a stat of its
  // records shows nothing changed since the last read.
  std::optional<std::string> app_for_secret(std::string_view secret);
  std::optional<std::string> secret_for_app(std::string_view app);
  // Keeps an existing record unless `rotate`; errors are whole user texts.
  // Calls within one process take turns.
  Result<Client, std::string> register_app(std::string_view app, bool rotate);
  bool remove(std::string_view app);  // true when the file was deleted

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessivar::clients
