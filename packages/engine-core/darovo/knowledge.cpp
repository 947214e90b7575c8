#include "darovo/knowledge.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "darovo/folders.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tessivar::darovo::knowledge {

namespace {

constexpr std::array<std::string_view, 5> kDocumentKinds = {"pdf", "txt", "md", "markdown", "csv"};

bool forbidden_in_name(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Characters of the extracted text; 0 when it is missing or not UTF-8.
std::uint64_t text_chars(const std::filesystem::path& file) {
  auto read = platform::read_regular(file, std::numeric_limits<std::size_t>::max(), platform::LastLink::Follow);
  if (!read || !utf8::is_valid(read->bytes)) return 0;
  return utf8::count_chars(read->bytes);
}

}  // namespace

bool valid_name(std::string_view name) {
  if (!utf8::is_valid(name)) return false;
  std::size_t chars = utf8::count_chars(name);
  if (chars == 0 || chars > kMaxNameChars) return false;
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    i += utf8::decode(name, i, cp);
    if (forbidden_in_name(cp)) return false;
  }
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string kind = ascii::lower(name.substr(dot + 1));
  return std::find(kDocumentKinds.begin(), kDocumentKinds.end(), kind) != kDocumentKinds.end();
}

std::vector<KnowledgeFile> list_entries(const std::filesystem::path& folder) {
  std::vector<KnowledgeFile> files;
  for (platform::DirEntry& entry : folders::regular_files(folder)) {
    if (!valid_name(entry.name)) continue;
    std::uint64_t chars = text_chars(folder / ".text" / (entry.name + ".txt"));
    files.push_back({std::move(entry.name), entry.size, chars, entry.modified_ms});
  }
  return files;
}

std::optional<KnowledgeFile> take_named(std::vector<KnowledgeFile> listing, std::string_view name) {
  auto it = std::find_if(listing.begin(), listing.end(), [&](const KnowledgeFile& f) { return f.name == name; });
  if (it == listing.end()) return std::nullopt;
  return std::move(*it);
}

}  // namespace tessivar::darovo::knowledge
