// records/api/storage: the body of a data folder move.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <optional>
#include <string>

namespace tessivar::records::api {

struct MoveBody {
  std::optional<std::string> root;
};
constexpr auto json_shape(const MoveBody*) {
  using T = MoveBody;
  return json::record<T>("MoveBody", json::field("root", &T::root));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::MoveBody);
