// darovo/knowledge: a bot's knowledge documents. Owns the document-name rule
// and the listing of a document folder, each document with its size, its
// extracted text's character count and when it was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::darovo::knowledge {

inline constexpr std::size_t kMaxNameChars = 120;

struct KnowledgeFile {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t chars = 0;  // of .text/<name>.txt; 0 when it does not read as UTF-8
  std::uint64_t added_at = 0;  // last write, Unix ms; 0 before 1970
  bool operator==(const KnowledgeFile&) const = default;
};

// 1 to 120 characters, not starting with "." nor ending with " " or ".", no
// control character or any of " * / : < > ? \ |, and a last extension of
// pdf, txt, md, markdown or csv (A-Z folded). No path separator can pass.
bool valid_name(std::string_view name);

// The regular files of the folder with valid names, in the file system's
// order; an empty list when it cannot be listed.
std::vector<KnowledgeFile> list_entries(const std::filesystem::path& folder);

// The first entry of the listing with exactly this name.
std::optional<KnowledgeFile> take_named(std::vector<KnowledgeFile> listing, std::string_view name);

}  // namespace tessivar::darovo::knowledge
