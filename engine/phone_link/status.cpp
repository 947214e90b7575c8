/*
 * Gathers the link's settings, waiting requests, connection flag and last error into one status
 * for the given account, and turns it into JSON.
 */
#include "phone_link/status.hpp"

#include "api/app_state.hpp"
#include "base/utf8.hpp"
#include "json/instances.hpp"
#include "platform/host_name.hpp"

#include <utility>

namespace tessivar::phone_link {

PhoneStatus status_view(api::AppState& state, const std::optional<std::string>& sub) {
  PhoneLinkStore& store = *state.phone;
  const std::uint64_t now = store.now();
  return store.settings.with([&](const Settings& s) {
    PhoneStatus out;
    if (sub) {
      if (auto phones = s.phones.find(*sub); phones != s.phones.end()) out.phones = phones->second;
      store.pending.with([&](const std::vector<PairingRequest>& pending) {
        for (const PairingRequest& r : pending) {
          // Expiry is exclusive: with expires_at 5000 a request shows at 4999 and is hidden at
          // 5000, though it stays in the list. The cast copies only the base part, leaving the
          // account id out.
          if (r.user_id == *sub && now < r.expires_at) out.pending.push_back(static_cast<const PendingPairing&>(r));
        }
      });
    }
    out.enabled = s.enabled;
    out.connected = store.connected;
    // A name set in the settings wins; the host is asked only when there is none.
    out.name = s.name ? *s.name : computer_name();
    out.error = store.last_error.copy();
    return out;
  });
}

std::string status_text(const PhoneStatus& status) { return json::write_compact(status); }

std::string computer_name() { return computer_name_from(platform::host_name()); }

std::string computer_name_from(const std::optional<std::string>& host) {
  if (!host || !utf8::is_valid(*host) || utf8::trim_space(*host).empty()) return kFallbackComputerName;
  return *host;
}

}  // namespace tessivar::phone_link
