/*
 * Compares paths by their text alone, split into components. Nothing is looked up on the disk, so
 * links are not followed and ".." stays an ordinary component. Repeated slashes, a trailing slash
 * and "." make no difference: "/a//b/./" equals "/a/b".
 */
#include "paths/compare.hpp"

#include <string_view>
#include <vector>

namespace tessivar::paths {
namespace {

// The root is kept as a component of its own so "/a" and "a" differ.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  if (rest.starts_with('/')) parts.push_back("/");
  while (!rest.empty()) {
    auto cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

// A path lies under itself. Whole components are compared, so "/a/bc" is not under "/a/b", as a
// plain prefix test would claim.
bool lies_under(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto in = components(inner.native());
  auto out = components(outer.native());
  if (out.size() > in.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (in[i] != out[i]) return false;
  return true;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace tessivar::paths
