// account_api: the account routes: the view, the access token, refresh,
// sign-in with its browser callback and result pages, and sign-out. The
// sign-in state itself lives in engine-core's account module.
#pragma once

#include "api/fwd.hpp"

#include <string>
#include <string_view>

namespace tessivar::records {
struct Profile;
}

namespace tessivar::account_api {

void register_routes(api::Router& router);

// The title of the page after a completed sign-in: "You're in, <first word
// of the name, else of the e-mail address>." or "You're in.".
std::string greeting(const records::Profile& profile);

}  // namespace tessivar::account_api
