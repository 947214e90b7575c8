// records/api/gpu: the body of a GPU lease request.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <optional>
#include <string>

namespace tessivar::records::api {

struct LeaseBody {
  std::string kind;
  // Empty when the caller gave none, which stays distinct from an empty string that was sent.
  std::optional<std::string> label;
  std::optional<std::string> priority;
};
constexpr auto json_shape(const LeaseBody*) {
  using T = LeaseBody;
  // No field is marked json::has_default, so the array form cannot stop after the kind.
  return json::record<T>("LeaseBody", json::field("kind", &T::kind), json::field("label", &T::label),
                         json::field("priority", &T::priority));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::LeaseBody);
