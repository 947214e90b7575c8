// memory/import: what comes into the memory from outside and what goes out.
// Owns the instruction files of other coding assistants (found, read inside
// their folder, cut into raw candidates), the import text helpers (source
// slugs, clipping), and the records every import source produces.
#pragma once

#include "base/result.hpp"
#include "records/memory.hpp"

#include <array>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::memory::import {

using records::MemoryKind;

// One memory candidate as a source yields it, before finishing.
struct RawCandidate {
  std::string content;
  std::vector<std::string> tags;  // not yet normalised
  std::optional<std::string> project_name;
  std::optional<std::string> file;  // relative path of its instruction file
  MemoryKind kind = MemoryKind::Project;
  bool operator==(const RawCandidate&) const = default;
};

// One instruction file found in a folder; `path` is relative, with '/'.
struct InstructionFile {
  std::string tool;
  std::string path;
  std::string content;
};

enum class SourceEntry { File, Folder };

// Where each tool keeps its instructions. A folder row reads the files whose
// lower-cased name ends with one of its endings.
struct InstructionSource {
  std::string_view tool;
  std::string_view path;
  SourceEntry entry;
  std::array<std::string_view, 2> endings;  // unused slots are empty
};

inline constexpr std::array<InstructionSource, 11> kInstructionSources{{
    {"claude-code", "CLAUDE.md", SourceEntry::File, {}},
    {"claude-code", ".claude/CLAUDE.md", SourceEntry::File, {}},
    {"cursor", ".cursorrules", SourceEntry::File, {}},
    {"cursor", ".cursor/rules", SourceEntry::Folder, {".mdc", ".md"}},
    {"copilot", ".github/copilot-instructions.md", SourceEntry::File, {}},
    {"copilot", ".github/instructions", SourceEntry::Folder, {".instructions.md", {}}},
    {"windsurf", ".windsurfrules", SourceEntry::File, {}},
    {"windsurf", ".windsurf/rules", SourceEntry::Folder, {".md", {}}},
    {"gemini-cli", "GEMINI.md", SourceEntry::File, {}},
    {"cline", ".clinerules", SourceEntry::File, {}},
    {"cline", ".clinerules", SourceEntry::Folder, {".md", {}}},
}};

inline constexpr std::size_t kMaxInstructionFiles = 40;
// A file is read only up to this size; one byte more shows a file that grew.
inline constexpr std::size_t kMaxInstructionFileBytes = 262'144;
inline constexpr std::size_t kMaxSlugChars = 32;
inline constexpr std::size_t kClipChars = 500;

// ---- text helpers ---------------------------------------------------------------

// Lower-case letters and digits joined by single '-', at most 32 characters
// (the cut comes after the trailing '-' are removed, so it may end in one).
std::string source_slug(std::string_view text);

// A text of more than 500 characters cut at its last sentence end (when that
// starts at byte 166 or later) or before its last space with "…"; the flag
// tells whether it was cut.
std::pair<std::string, bool> clip_text(std::string_view text);

// Trimmed, without a leading run of '*', '_' and '`', without "**" and "__".
std::string clean_line(std::string_view text);

// Whether the first character after leading white space is '#'.
bool is_heading(std::string_view text);

// A path as reply text: invalid bytes become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The byte length of a list item's marker at the start of `line` ("- ",
// "1. ", "• " with the white space around it), 0 when it has none.
std::size_t list_marker_length(std::string_view line);

// ---- import sources -------------------------------------------------------------

// Where a pasted answer comes from; an unknown id counts as the last row.
struct Assistant {
  std::string_view id;
  std::string_view label;
};
inline constexpr std::array<Assistant, 4> kAssistants{{
    {"chatgpt", "ChatGPT"},
    {"claude", "Claude"},
    {"gemini", "Gemini"},
    {"other", "another assistant"},
}};

inline constexpr std::size_t kMaxPasteBytes = 262'144;
inline constexpr std::uint64_t kMaxExportFileBytes = 8'388'608;

// Exact, case-sensitive id.
const Assistant& find_assistant(std::string_view id);
// The label with its first letter a capital: "Another assistant".
std::string display_label(const Assistant& assistant);

// One raw candidate per kept line of a pasted answer: fences, headings and
// blank lines dropped, list markers removed, "Project X: ..." and
// "Skills: ..." lines read for their kind.
std::vector<RawCandidate> paste_candidates(std::string_view text);

// Whether the text reads like an instruction to an assistant (a prompt
// injection, a command that fetches and runs something). A search that hits
// its limits counts as found.
bool looks_like_instruction(std::string_view text);

// A memory export file read whole (never more than one byte past its size
// limit) and checked; the error is the refusal's message.
Result<records::ExportFile, std::string> read_export_file(const std::filesystem::path& path);

// ---- instruction files --------------------------------------------------------

// The instruction files of `folder` in table order (a folder row's files
// sorted by path), at most 40. Never fails: what cannot be read is left out.
std::vector<InstructionFile> find_instruction_files(const std::filesystem::path& folder);

// The text of one file when it is a regular file (no link) inside `root`
// (the folder's canonical form), at most 256 KiB and valid UTF-8.
std::optional<std::string> read_instruction_file(const std::filesystem::path& root,
                                                 const std::filesystem::path& path);

// Appends the raw candidates of one file and returns how many it appended.
std::size_t cut_instruction_file(const InstructionFile& file, std::vector<RawCandidate>& out);

// Joins the collected lines into one candidate tagged with the tool and the
// heading, and empties them; nothing when there are none.
void flush_paragraph(std::string_view tool, std::string_view path, std::vector<std::string>& lines,
                     const std::optional<std::string>& heading, std::vector<RawCandidate>& out);

}  // namespace tessivar::memory::import
