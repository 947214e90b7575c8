/*
 * Turns mcp.json into a record and back, with each failure worded as a sentence for a person. A
 * load passes its gates in order: bytes, UTF-8, blank check, JSON. No lock is taken here, so a
 * caller that reads, changes and saves must hold its own across all three.
 */
#include "mcp/registry.hpp"

#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"

namespace tessivar::mcp {

namespace {

constexpr std::size_t kMaxNameBytes = 64;

bool is_name_char(char c) { return ascii::is_alnum_or(c, "-_."); }

std::string write_failure_text(const files::WriteFailure& failure) {
  switch (failure.step) {
    case files::WriteStep::kFolder: return "Could not create the config folder: " + failure.text;
    case files::WriteStep::kTemp: return "Could not write mcp.json: " + failure.text;
    // The rename shares the return below the switch, so every path yields a sentence.
    case files::WriteStep::kRename: break;
  }
  return "Could not save mcp.json: " + failure.text;
}

}  // namespace

std::filesystem::path registry_path() { return paths::home_root() / "mcp.json"; }

Result<records::McpFile, std::string> load_mcp_file(const std::filesystem::path& file) {
  auto bytes = files::read_detailed(file);
  if (!bytes) {
    // Only a missing file reads as empty. Any other read error must fail, or the next save would
    // replace the user's entries with a nearly empty registry.
    if (bytes.error().kind == files::ReadError::kMissing) return records::McpFile{};
    return Err("mcp.json could not be opened: " + os_error::text(bytes.error().os_error));
  }
  if (!json::valid_utf8(*bytes)) return Err(std::string("mcp.json could not be opened: the file is not valid UTF-8"));
  if (utf8::trim_space(*bytes).empty()) return records::McpFile{};
  auto registry = json::read<records::McpFile>(*bytes);
  if (!registry) return Err("mcp.json could not be read: " + registry.error().text() + ". Fix the file or delete it.");
  return std::move(*registry);
}

Status<std::string> save_mcp_file(const std::filesystem::path& file, const records::McpFile& registry) {
  auto written = files::write_steps(file, json::write_pretty(registry),
                                    files::WriteOptions{files::TempName::kAppend, files::kFileMode});
  if (!written) return Err(write_failure_text(written.error()));
  return Ok{};
}

std::optional<std::string> check_server_name(std::string_view name) {
  // Counted in bytes, which equals characters for any accepted name: 64 pass, 65 do not.
  if (name.empty() || name.size() > kMaxNameBytes) return "Name must be 1 to 64 characters.";
  for (char c : name) {
    if (!is_name_char(c)) return "Name can use only letters, digits, '-', '_' and '.'.";
  }
  return std::nullopt;
}

}  // namespace tessivar::mcp
