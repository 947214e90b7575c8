// account/sign_in: the interactive half of the account. Starting a sign-in
// (authorization code with PKCE, S256), checking and ending pending
// sign-ins, completing one by exchanging its code, and signing out. Every
// change goes through the AccountStore fields of account.hpp.
#pragma once

#include "account/account.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::account {

// Registers a new pending sign-in and returns the address of the identity
// service's authorization page for the app to open.
std::string begin_sign_in(AccountStore& state, std::string_view redirect_uri, bool step_up);

// True when a live pending sign-in is kept under exactly this state.
bool is_pending(AccountStore& state, std::string_view state_text);

// Ends every pending sign-in and records `error` for the view.
void finish_sign_in(AccountStore& state, std::optional<std::string> error);

// Takes the pending sign-in of `state_text`, exchanges the code at the
// identity service, stores the profile, the tokens and account.json, and
// tells the backend about the user. A failure is the text for the user.
boost::asio::awaitable<Result<Profile, std::string>> complete_sign_in(AccountStore& state, std::string code,
                                                                      std::string state_text, std::string redirect_uri);

// Forgets the session (refresh token, cached token, pending sign-ins,
// profile, account.json, the plan record and its file) and returns the identity service's logout address.
std::string sign_out(AccountStore& state, std::string_view return_to);

// base64url (no padding) of SHA-256 of the verifier: RFC 7636 "S256".
std::string code_challenge(std::string_view verifier);

}  // namespace tessivar::account
