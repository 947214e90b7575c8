// The location file: location.json in the home root names the custom root
// that the models, packs and runtime folders move into.
#include "paths.hpp"

#include "json/value.hpp"
#include "state_file.hpp"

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

// Decodes one UTF-8 code point at `i`; returns 0 bytes used for a bad one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::optional<Path> root_from_file() {
  auto bytes = state_file::read(location_file());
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

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    if (decode(text, start, cp) != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (n != 0 && is_unicode_space(cp)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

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
  if (auto made = state_file::create_folders(home_root()); !made) return Err(made.error());

  std::string bytes = "{\n  \"root\": ";
  json::append_string(bytes, root->string());
  bytes += "\n}";
  // Written atomically: a torn file would read as "no custom root" and
  // silently lose the user's moved folders.
  if (auto written = state_file::write(location_file(), bytes); !written)
    return Err("Could not save the Tessivar folder: " + written.error());
  store(*root);
  return Ok{};
}

void reset_location_cache_for_tests() {
  auto& c = cache();
  std::unique_lock guard(c.lock);
  c.read = false;
  c.root.reset();
}

}  // namespace tessivar::paths
