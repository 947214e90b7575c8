// records/api/ollama: the body of the local runtime's install request.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <optional>
#include <string>

namespace tessivar::records::api {

// accept_license starts as false, so acceptance has to be stated to count. An empty variant means
// none was named, which differs from a variant given as an empty string.
struct InstallBody {
  std::optional<std::string> variant;
  bool accept_license = false;
};
constexpr auto json_shape(const InstallBody*) {
  using T = InstallBody;
  return json::record<T>("InstallBody", json::field("variant", &T::variant, json::has_default),
                         json::field("acceptLicense", &T::accept_license, json::has_default));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::InstallBody);
