// phone_link/status: what the hub is shown of the phone link, and the name
// of this computer that phones see.
#pragma once

#include "api/fwd.hpp"
#include "phone_link/state.hpp"

#include <optional>
#include <string>

namespace tessivar::phone_link {

inline constexpr const char* kFallbackComputerName = "My computer";

// The status for account `sub`, or with no phones and no requests when
// nobody is signed in. Takes the settings lock, and inside it the pending
// and the error lock in turn.
PhoneStatus status_view(api::AppState& state, const std::optional<std::string>& sub);

// The compact JSON of a status, keys in the record's order.
std::string status_text(const PhoneStatus& status);

// The host name as given, spaces and all; "My computer" when it is missing,
// blank or not UTF-8.
std::string computer_name();
std::string computer_name_from(const std::optional<std::string>& host);

}  // namespace tessivar::phone_link
