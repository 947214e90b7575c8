#include "paths.hpp"

// Temporary until the JSON reader lands: no location file is honoured yet.
namespace tessivar::paths {

std::optional<Path> read_location() { return std::nullopt; }
Status<std::string> save_location(const std::optional<Path>&) {
  return Err(std::string("Moving folders is not available yet."));
}
std::string_view trim_unicode_space(std::string_view text) { return text; }
void reset_location_cache_for_tests() {}

}  // namespace tessivar::paths
