// llm_api/account_copies: the copies of saved custom endpoints that the
// user's account keeps on the maker's backend: storing one, deleting
// several, and the backend path each copy lives at.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::llm_api {

// The backend path of one copy, the id encoded as one path segment. Ids in
// llm.json can be edited by hand, and the request carries the user's token,
// so an id must never name another backend path: none for "", "." and
// "..", which stay dot segments however they are encoded. Callers treat
// those as ids that are not saved.
std::optional<std::string> copy_path(std::string_view id);

struct CopyFailure {
  std::string code;
  std::string message;
};

// Creates or replaces the account copy of the saved endpoint `id`, with its
// API key as the credential store gives it.
boost::asio::awaitable<Status<CopyFailure>> store_custom_in_account(api::AppState& state, std::string id);

// Deletes the copies of `ids`, one after another; every outcome is dropped.
boost::asio::awaitable<void> remove_custom_copies(api::AppState& state, std::vector<std::string> ids);

}  // namespace tessivar::llm_api
