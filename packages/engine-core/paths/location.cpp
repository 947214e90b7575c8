// The location file: location.json in the home root names the custom root
// that the models, packs and runtime folders move into, and the folders the
// move made there ("created"), which are the move's own to remove later.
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

std::optional<nlohmann::json> location_value() {
  auto bytes = files::read(location_file());
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Absolute on this platform means rooted at "/".
std::optional<Path> absolute_path(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view path = trim_unicode_space(value.get_ref<const std::string&>());
  if (!path.starts_with('/')) return std::nullopt;
  return Path(std::string(path));
}

std::optional<Path> root_from_file() {
  auto value = location_value();
  if (!value) return std::nullopt;
  auto it = value->find("root");
  return it == value->end() ? std::nullopt : absolute_path(*it);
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

std::vector<Path> location_created() {
  std::vector<Path> created;
  auto value = location_value();
  if (!value) return created;
  // Without a root the folders are nobody's to remove.
  if (auto root = value->find("root"); root == value->end() || !absolute_path(*root)) return created;
  auto it = value->find("created");
  if (it == value->end() || !it->is_array()) return created;
  for (const auto& entry : *it)
    if (auto path = absolute_path(entry)) created.push_back(std::move(*path));
  return created;
}

Status<std::string> save_location(const std::optional<Path>& root, std::span<const Path> created) {
  if (!root) {
    std::error_code ignored;
    std::filesystem::remove(location_file(), ignored);
    store(std::nullopt);
    return Ok{};
  }
  if (auto made = files::create_folders(home_root()); !made) return Err(made.error());

  std::string bytes = "{\n  \"root\": ";
  json::append_string(bytes, root->string());
  if (!created.empty()) {
    bytes += ",\n  \"created\": [";
    for (std::size_t i = 0; i < created.size(); ++i) {
      if (i > 0) bytes += ", ";
      json::append_string(bytes, created[i].string());
    }
    bytes += "]";
  }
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
