// The catalog settings of the build, given by CMake to this file alone so a
// change of key or address recompiles one file.
#include "catalog/catalog.hpp"

#ifndef TESSIVAR_CATALOG_KEY
#error "TESSIVAR_CATALOG_KEY is set by the build"
#endif
#ifndef TESSIVAR_CATALOG_LABEL
#error "TESSIVAR_CATALOG_LABEL is set by the build"
#endif
#ifndef TESSIVAR_CATALOG_URL
#error "TESSIVAR_CATALOG_URL is set by the build"
#endif

namespace tessivar::catalog {

namespace {
constexpr std::string_view kLabel = TESSIVAR_CATALOG_LABEL;
static_assert(kLabel.size() == 26, "the catalog signing label is 26 bytes");
}  // namespace

std::string_view build_key_text() { return TESSIVAR_CATALOG_KEY; }
std::string_view signing_label() { return kLabel; }
std::string_view published_address() { return TESSIVAR_CATALOG_URL; }

}  // namespace tessivar::catalog
