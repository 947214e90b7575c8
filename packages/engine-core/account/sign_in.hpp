// account/sign_in: the interactive half of the account. Starting a sign-in
// (authorization code with PKCE, S256), checking and ending pending
// sign-ins, completing one by exchanging its code, and signing out. Every
// change goes through the AccountState fields of account.hpp.
#pragma once

#include "account/account.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::account {

// Registers a new pending sign-in and returns the address of the identity
// service's authorization page for the app to open.
std::string begin_sign_in(AccountState& state, std::string_view redirect_uri, bool step_up);

// True when a live pending sign-in is kept under exactly this state.
bool is_pending(AccountState& state, std::string_view state_text);

// Ends every pending sign-in and records `error` for the view.
void finish_sign_in(AccountState& state, std::optional<std::string> error);

// Forgets the session (refresh token, cached token, pending sign-ins,
// profile, account.json) and returns the identity service's logout address.
std::string sign_out(AccountState& state, std::string_view return_to);

// base64url (no padding) of SHA-256 of the verifier: RFC 7636 "S256".
std::string code_challenge(std::string_view verifier);

}  // namespace tessivar::account
