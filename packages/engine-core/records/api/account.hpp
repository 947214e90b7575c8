// records/api/account: the body of the sign-in request.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

namespace tessivar::records::api {

struct SignInBody {
  bool step_up = false;
};
constexpr auto json_shape(const SignInBody*) {
  using T = SignInBody;
  return json::record<T>("SignInBody", json::field("stepUp", &T::step_up, json::has_default));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::SignInBody);
