// phone_link/state: PhoneLinkStore, the phone link's member of the engine
// state: the settings of phone.json, the pairing requests that wait for the
// user, the relay's last error and connected flag, each behind its own guard;
// and how start-up builds it.
#pragma once

#include "records/api/phone_link.hpp"
#include "runtime/guarded.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::phone_link {

using Settings = records::api::PhoneLinkSettings;
using records::api::Phone;
using records::api::read_phone;

inline constexpr const char* kSettingsFile = "phone.json";

// A phone that asked to be paired; in memory only.
struct PairingRequest {
  std::string request_id;
  std::string device_id;
  std::string device_name;  // cleaned
  std::string user_id;      // the account signed in when the phone asked
  std::uint64_t expires_at = 0;  // Unix ms
};

// Lock order: `pending` or `last_error` may be entered while inside
// `settings`, never the reverse.
class PhoneLinkStore {
 public:
  explicit PhoneLinkStore(Settings s) : settings(std::move(s)) {}

  runtime::Guarded<Settings> settings;
  runtime::Guarded<std::vector<PairingRequest>> pending;  // oldest first
  runtime::Guarded<std::optional<std::string>> last_error;
  std::atomic<bool> connected{false};
};

// "link-" and the 32 hex digits of a fresh random UUID.
std::string new_link_id();

// The settings of phone.json in `engine_dir`, or the defaults when the file
// cannot be used; an empty link id replaced by a new one, in memory only.
Settings read_settings(const std::filesystem::path& engine_dir);

std::shared_ptr<PhoneLinkStore> load_at_start(const std::filesystem::path& engine_dir);

}  // namespace tessivar::phone_link
