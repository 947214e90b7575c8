// darovo/knowledge: a bot's knowledge documents. Owns the bot's files
// folder, the document-name rule, the listing of a document folder (each
// document with its size, its extracted text's character count and when it
// was written), and adding and removing documents with their texts. The app
// that uploads a document extracts its text; nothing here reads a PDF.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::darovo {
class DarovoStore;
}

namespace tessivar::darovo::knowledge {

inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::uint64_t kMaxDocumentBytes = 20'971'520;  // 20 MiB
inline constexpr std::uint64_t kMaxTextBytes = 5'242'880;  // 5 MiB
inline constexpr std::size_t kMaxDocuments = 50;
inline constexpr std::uint64_t kMaxTotalBytes = 104'857'600;  // 100 MiB, all of one bot's documents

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

// The documents of <files folder>/knowledge by their full Unicode lower
// case, compared byte-wise; equal ones keep the folder's order.
std::vector<KnowledgeFile> list(const std::filesystem::path& files_folder);

// Checks the name, the sizes, the text and the bot's limits before anything
// is written, then writes the text to .text/<name>.txt and the document to
// <name>, each through "<stem>.tmp-upload" renamed over it. The stored
// document, or one sentence for the user. Two adds of one folder must not
// run at once (add_knowledge keeps them apart).
Result<KnowledgeFile, std::string> add(const std::filesystem::path& files_folder, std::string_view name,
                                       std::string_view bytes, std::string_view text);

// The document and its text; a name that fails the rule, or that is no
// regular file (a folder, a link), is "There is no such document.".
Status<std::string> remove(const std::filesystem::path& files_folder, std::string_view name);

}  // namespace tessivar::darovo::knowledge

namespace tessivar::darovo {

// <root>/memory/<bot id>/files. Only joins: callers have checked the bot.
std::filesystem::path bot_files_dir(const DarovoStore& store, std::string_view bot_id);

// knowledge::add into the bot's files folder, one add per bot at a time:
// report.pdf and report.txt stage through the same report.tmp-upload.
Result<knowledge::KnowledgeFile, std::string> add_knowledge(DarovoStore& store, std::string_view bot_id,
                                                            std::string_view name, std::string_view bytes,
                                                            std::string_view text);

}  // namespace tessivar::darovo
