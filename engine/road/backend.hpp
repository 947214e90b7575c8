// road/backend: what every caller of the maker's hosted services shares: the
// address of a backend path, however the base address was written, and the
// reading of a refused answer into one status and error object.
#pragma once

#include "api/fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessivar::road {

// The configured base address without its trailing "/"s, then `path`.
std::string backend_address(const api::AppState& state, std::string_view path);

// `error` holds at least a text "code" and a text "message"; a service's own
// error object that names a code is kept whole.
struct HostedRefusal {
  std::uint16_t status = 502;
  nlohmann::json error;
};

HostedRefusal refusal(std::uint16_t status, std::string_view code, std::string_view message);
HostedRefusal refusal_owned(std::uint16_t status, std::string_view code, std::string message);

// The refusal a service's error answer (any status, any body) stands for.
HostedRefusal map_error(std::uint16_t status, std::string_view body);
// The same for a body already read, with one that was not JSON as null.
HostedRefusal map_error_value(std::uint16_t status, const nlohmann::json& body);

}  // namespace tessivar::road
