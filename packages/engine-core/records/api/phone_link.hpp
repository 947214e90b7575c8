// records/api/phone_link: the phone link's settings file phone.json in the
// engine folder: the switch, the link's identity, the computer's shown name,
// and the phones each account allowed or refused; and the status the hub is
// shown.
#pragma once

#include "base/result.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records::api {

// One phone that the user allowed.
struct Phone {
  std::string id;
  std::string name;                           // cleaned, as at approval
  std::uint64_t approved_at = 0;              // Unix ms
  std::optional<std::uint64_t> last_used_at;  // Unix ms; none since approval

  bool operator==(const Phone&) const = default;
};
constexpr auto json_shape(const Phone*) {
  return json::record<Phone>("Phone", json::field("id", &Phone::id), json::field("name", &Phone::name),
                             json::field("approvedAt", &Phone::approved_at),
                             json::field("lastUsedAt", &Phone::last_used_at));
}

// phone.json.
struct PhoneLinkSettings {
  bool enabled = false;
  std::string link_id;
  std::optional<std::string> name;  // none: the computer's own name
  // Keyed by account subject id.
  std::map<std::string, std::vector<Phone>> phones;
  std::map<std::string, std::vector<std::string>> denied;  // device ids

  bool operator==(const PhoneLinkSettings&) const = default;
};
constexpr auto json_shape(const PhoneLinkSettings*) {
  using T = PhoneLinkSettings;
  return json::record<T>("Settings", json::field("enabled", &T::enabled),
                         json::field("linkId", &T::link_id, json::has_default), json::field("name", &T::name),
                         json::field("phones", &T::phones, json::has_default),
                         json::field("denied", &T::denied, json::has_default));
}

// A pairing request as the hub is shown it: the asking account stays out.
struct PendingPairing {
  std::string request_id;  // 32 hex digits
  std::string device_id;
  std::string device_name;       // cleaned
  std::uint64_t expires_at = 0;  // Unix ms

  bool operator==(const PendingPairing&) const = default;
};
constexpr auto json_shape(const PendingPairing*) {
  using T = PendingPairing;
  return json::record<T>("PendingPairing", json::field("requestId", &T::request_id),
                         json::field("deviceId", &T::device_id), json::field("deviceName", &T::device_name),
                         json::field("expiresAt", &T::expires_at));
}

// The phone link as the hub sees it, for the signed-in account.
struct PhoneStatus {
  bool enabled = false;
  bool connected = false;
  std::string name;  // shown to phones
  std::vector<Phone> phones;
  std::vector<PendingPairing> pending;  // live only, oldest first
  std::optional<std::string> error;     // the relay's last failure

  bool operator==(const PhoneStatus&) const = default;
};
constexpr auto json_shape(const PhoneStatus*) {
  using T = PhoneStatus;
  return json::record<T>("PhoneStatus", json::field("enabled", &T::enabled), json::field("connected", &T::connected),
                         json::field("name", &T::name), json::field("phones", &T::phones),
                         json::field("pending", &T::pending), json::field("error", &T::error));
}

// One paired phone from its JSON text, by the rules phone.json is read with.
inline Result<Phone, json::Error> read_phone(std::string_view text) { return json::read<Phone>(text); }

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::Phone);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PhoneLinkSettings);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PendingPairing);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PhoneStatus);
