// phone_link/pairing: the rules of the phone link. Owns the access check a
// phone's every request passes, the pairing requests of unpaired phones with
// their "phone.consent" event, the switch, the hub's decisions, forgetting a
// device, and the connection status the relay reports with its
// "phone.changed" event.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessivar::phone_link {

// A pairing request lives this long.
inline constexpr std::uint64_t kRequestLifeMs = 300'000;
// An allowed phone's last use is written at most this often.
inline constexpr std::uint64_t kLastUsedStepMs = 60'000;
// Waiting requests of all accounts together.
inline constexpr std::size_t kMaxPending = 5;
inline constexpr std::size_t kMaxDeviceNameChars = 64;

// Why a phone is not served.
inline constexpr std::string_view kAccessOff = "phone_access_off";
inline constexpr std::string_view kDenied = "phone_denied";
inline constexpr std::string_view kAwaiting = "awaiting_approval";

enum class Pairing { kAllowed, kDenied, kAwaiting };

// None when the phone that sent `params` ({"device": {"id", "name"}}) may be
// served, else one of the three reason codes.
std::optional<std::string_view> check_access(api::AppState& state, const nlohmann::json& params);

// The device as seen from account `sub`: allowed (its last use refreshed),
// refused, or waiting, with a new request announced when none is live.
Pairing request_pairing(api::AppState& state, const std::string& sub, const std::string& device_id,
                        std::string_view raw_name);

// What the relay connection reports; "phone.changed" only when the flag or
// the error changed.
void publish_changed(api::AppState& state, bool connected, std::optional<std::string> error);

// The name a phone is stored and shown with: controls removed, white space
// trimmed, at most 64 code points, "Phone" when nothing is left.
std::string clean_device_name(std::string_view raw);

// Sets the switch and saves. Once saved, switching off drops the waiting
// requests; either way the link is woken and "phone.changed" published. The
// error is the save's text; memory keeps the new switch.
Status<std::string> switch_link(api::AppState& state, bool on);

enum class DecisionFault { kExpired, kSaveFailed };
struct DecisionFailure {
  DecisionFault fault = DecisionFault::kExpired;
  std::string text;  // the save's error text
};

// Allows or refuses the live request `request_id` for the account that
// asked, and saves.
Status<DecisionFailure> apply_decision(api::AppState& state, std::string_view request_id, bool allow);

// Drops the device from account `sub`'s allowed phones and refused devices,
// and saves even when it held none.
Status<std::string> remove_device(api::AppState& state, const std::string& sub, std::string_view device_id);

}  // namespace tessivar::phone_link
