// A credential store in memory for tests. Each step can be made to fail
// (open fails every call; read, write and remove fail their own), and the
// calls are counted so a test can tell whether the store was touched.
#pragma once

#include "platform/credential_store.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::testing {

// Keeps secrets in a mutex-guarded map and puts injected failures in front of it. The get, set and
// remove calls count themselves first, then check the failure flags, and only then lock and touch
// the map, so a failed call still counts and changes no entry. A test arranges and inspects
// entries through put and peek, which skip both the flags and the counters.
class FakeCredentialStore final : public platform::CredentialStore {
 public:
  // Atomic and read before the lock is taken, so a test may flip a flag while another thread is
  // using the store. With this one and a step's own flag both set, the call reports kUnavailable,
  // not kFailed.
  std::atomic<bool> fail_open{false};
  std::atomic<bool> fail_read{false};
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_remove{false};
  std::atomic<int> gets{0}, sets{0}, removes{0};

  Result<std::string, platform::CredentialError> get(std::string_view service, std::string_view user) override {
    ++gets;
    if (fail_open) return Err(unavailable());
    if (fail_read) return Err(failed("read"));
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, user));
    // A missing entry has its own error kind, apart from the injected ones; an entry holding an
    // empty secret is still found.
    if (it == entries_.end()) return Err(platform::CredentialError{platform::CredentialError::Kind::kNotFound, {}});
    return it->second;
  }

  Status<platform::CredentialError> set(std::string_view service, std::string_view user,
                                        std::string_view secret) override {
    ++sets;
    if (fail_open) return Err(unavailable());
    if (fail_write) return Err(failed("write"));
    std::lock_guard lock(mutex_);
    entries_[key(service, user)] = std::string(secret);
    return Ok{};
  }

  Status<platform::CredentialError> remove(std::string_view service, std::string_view user) override {
    ++removes;
    if (fail_open) return Err(unavailable());
    if (fail_remove) return Err(failed("remove"));
    std::lock_guard lock(mutex_);
    // Removing the same entry twice succeeds once, then gives kNotFound.
    if (entries_.erase(key(service, user)) == 0)
      return Err(platform::CredentialError{platform::CredentialError::Kind::kNotFound, {}});
    return Ok{};
  }

  std::string_view kind() const override { return "fake"; }

  // The entry as stored, bypassing the injected failures.
  std::optional<std::string> peek(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, user));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view service, std::string_view user, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[key(service, user)] = std::move(secret);
  }

 private:
  // A pair rather than a joined string, so ("ab", "c") and ("a", "bc") stay two entries.
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view user) {
    return {std::string(service), std::string(user)};
  }
  static platform::CredentialError unavailable() {
    return {platform::CredentialError::Kind::kUnavailable, "The fake store is closed."};
  }
  static platform::CredentialError failed(const char* step) {
    return {platform::CredentialError::Kind::kFailed, std::string("The fake store failed to ") + step + "."};
  }

  // Mutable so that the const peek can lock it.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace tessivar::testing
