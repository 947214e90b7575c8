// account/plan: reading the account's plan record from the maker's backend
// (GET <backend>/account with the account's token) and keeping it, with
// its time, in memory and in entitlements.json. The account view shows it.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessivar::account {

class AccountStore;

inline constexpr std::string_view kPlanPath = "/account";
// The whole read, body included.
inline constexpr std::chrono::seconds kPlanReadLimit{20};

// The record (a JSON object) of the signed-in account; a failure is the
// text for the user: the backend's message, the network's, or the token's.
boost::asio::awaitable<Result<nlohmann::json, std::string>> read_plan(AccountStore& state);

// Keeps `record` as read at `at` (Unix ms) for `sub`, and writes it to
// entitlements.json (0600, atomically), while `sub` is still the signed-in
// user; a sign-out or another sign-in meanwhile keeps it out. Writes the
// file under the session's lock, as account.json is: blocks on the disk.
// False when it was not kept; a failed write is not reported (the record
// holds in memory).
bool keep_plan(AccountStore& state, const std::string& sub, std::uint64_t at, nlohmann::json record);

}  // namespace tessivar::account
