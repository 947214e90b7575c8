/*
 * Finds, reads and writes the small preference files, turning a failed read into no text and a
 * failed write into a ready error reply.
 */
#include "prefs/pref_file.hpp"

#include "base/utf8.hpp"
#include "paths/paths.hpp"

namespace tessivar::prefs {

std::filesystem::path engine_file(std::string_view name) { return paths::engine_dir() / std::string(name); }

std::optional<std::string> read_text(const std::filesystem::path& file) {
  auto bytes = files::read(file);
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<api::ErrorReply> save_text(const std::filesystem::path& file, std::string_view text) {
  auto saved = files::write(file, text);
  if (!saved) return api::error_owned(500, "save_failed", std::move(saved).error());
  // Empty means success, so callers test the result for a failure.
  return std::nullopt;
}

}  // namespace tessivar::prefs
