// hosted_api/backend: the address of a path on the maker's backend, however
// the base address was written.
#pragma once

#include "road/backend.hpp"

namespace tessivar::hosted_api {

using road::backend_address;

}  // namespace tessivar::hosted_api
