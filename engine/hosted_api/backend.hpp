// hosted_api/backend: the address of a path on the maker's backend, however
// the base address was written.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::api {
struct AppState;
}  // namespace tessivar::api

namespace tessivar::hosted_api {

// The configured base address without its trailing "/"s, then `path`.
std::string backend_address(const api::AppState& state, std::string_view path);

}  // namespace tessivar::hosted_api
