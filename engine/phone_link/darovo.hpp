// phone_link/darovo: what a paired phone sees and steers of the automation.
// Owns the three Darovo methods of the relay ("darovo.answer",
// "darovo.ground", "darovo.groundAll"), the one rpc:response each of them
// ends with, and the "darovo:state" frame the connection pushes.
#pragma once

#include "api/fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessivar::phone_link {

class FrameSender;

// Who acted, in every Darovo operation a phone starts.
inline constexpr std::string_view kPhoneActor = "phone";

// What the push lists.
inline constexpr std::size_t kIndexEntries = 200;
inline constexpr std::size_t kListedFlights = 20;
inline constexpr std::uint64_t kListedAgeMs = 86'400'000;  // 24 hours
inline constexpr std::size_t kFlightTextChars = 140;

// True for the method names darovo_request serves.
bool is_darovo_method(std::string_view method);

// Runs inline on the connection's task: the access check first, then the
// method. Queues exactly one rpc:response.
void darovo_request(api::AppState& state, const std::string& id, std::string_view method, const nlohmann::json& params,
                    const FrameSender& out);

// Queues one {"state", "type": "darovo:state"} frame: the recent flights,
// the questions that wait and the launched count; empty lists and nothing
// launched when account `user_id` has no phones.
void push_darovo_state(api::AppState& state, const std::string& user_id, const FrameSender& out);

}  // namespace tessivar::phone_link
