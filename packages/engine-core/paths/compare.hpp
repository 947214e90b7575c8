// paths/compare: paths compared by their components, not as text. Repeated
// separators and "." components are ignored; every other component, ".."
// included, must match exactly. An absolute path never equals a relative one.
#pragma once

#include <filesystem>

namespace tessivar::paths {

// Whether `inner` is `outer` or lies below it. A folder lies under itself;
// .../runtime-old does not lie under .../runtime.
bool lies_under(const std::filesystem::path& inner, const std::filesystem::path& outer);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tessivar::paths
