// The location file: location.json in the home root names the custom root
// that the models, packs and runtime folders move into.
#include "paths/paths.hpp"

#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "paths/compare.hpp"

#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace tessivar::paths {
namespace {

struct LocationCache {
  std::shared_mutex lock;
  bool read = false;
  std::optional<Path> root;
};

LocationCache& cache() {
  static LocationCache c;
  return c;
}

Path location_file() { return home_root() / "location.json"; }

std::optional<Path> root_from_file() {
  auto bytes = files::read(location_file());
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("root");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  std::string_view root = trim_unicode_space(it->get_ref<const std::string&>());
  // Absolute on this platform means rooted at "/".
  if (!root.starts_with('/')) return std::nullopt;
  return Path(std::string(root));
}

void store(std::optional<Path> root) {
  auto& c = cache();
  std::unique_lock guard(c.lock);
  c.read = true;
  c.root = std::move(root);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) { return utf8::trim_space(text); }

std::optional<Path> read_location() {
  auto& c = cache();
  {
    std::shared_lock guard(c.lock);
    if (c.read) return c.root;
  }
  std::optional<Path> root = root_from_file();
  std::unique_lock guard(c.lock);
  // A save that ran while we read the file wins over what we found.
  if (!c.read) {
    c.read = true;
    c.root = std::move(root);
  }
  return c.root;
}

Status<std::string> save_location(const std::optional<Path>& root) {
  if (!root) {
    std::error_code ignored;
    std::filesystem::remove(location_file(), ignored);
    store(std::nullopt);
    return Ok{};
  }
  if (auto made = files::create_folders(home_root()); !made) return Err(made.error());

  std::string bytes = "{\n  \"root\": ";
  json::append_string(bytes, root->string());
  bytes += "\n}";
  // Written atomically: a torn file would read as "no custom root" and
  // silently lose the user's moved folders.
  if (auto written = files::write(location_file(), bytes); !written)
    return Err("Could not save the Tessivar folder: " + written.error());
  store(*root);
  return Ok{};
}

bool same_root(const std::optional<Path>& a, const std::optional<Path>& b) {
  return a && b ? same_path(*a, *b) : !a && !b;
}

void reset_location_cache_for_tests() {
  auto& c = cache();
  std::unique_lock guard(c.lock);
  c.read = false;
  c.root.reset();
}

}  // namespace tessivar::paths
