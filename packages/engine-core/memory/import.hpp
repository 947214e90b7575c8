// memory/import: what comes into the memory from outside and what goes out.
// Owns the three import sources (instruction files of other coding
// assistants found and read inside their folder, pasted answers, memory
// export files), the finishing and flagging of their candidates, import
// batches with their history and undo, and the export of every item.
#pragma once

#include "base/result.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"
#include "memory/memory.hpp"
#include "records/api/memory.hpp"
#include "records/memory.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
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
std::optional<std::string> read_instruction_file(const std::filesystem::path& root, const std::filesystem::path& path);

// Appends the raw candidates of one file and returns how many it appended.
std::size_t cut_instruction_file(const InstructionFile& file, std::vector<RawCandidate>& out);

// Joins the collected lines into one candidate tagged with the tool and the
// heading, and empties them; nothing when there are none.
void flush_paragraph(std::string_view tool, std::string_view path, std::vector<std::string>& lines,
                     const std::optional<std::string>& heading, std::vector<RawCandidate>& out);

// ---- the store side: preview, apply, history, undo, export --------------------

// One instruction file of a folder preview; `items` counts its raw
// candidates before finishing.
struct PreviewedFile {
  std::string path;
  std::string tool;
  std::uint64_t items = 0;
  bool operator==(const PreviewedFile&) const = default;
};

struct ImportPreview {
  std::string source;
  std::string label;
  std::vector<records::api::Candidate> items;
  std::uint64_t left_out = 0;
  std::vector<PreviewedFile> files;
  std::optional<std::string> project;
};

struct ImportResult {
  std::string import_id;
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> projects;
};

// One row of the import history; `present` is counted when it is read.
struct ImportBatch {
  std::string id;
  std::string source;
  std::string label;
  std::int64_t created_at = 0;
  std::int64_t added = 0;
  std::int64_t present = 0;
  bool operator==(const ImportBatch&) const = default;
};

struct ImportList {
  std::vector<ImportBatch> imports;
};

struct UndoResult {
  std::uint64_t removed = 0;
  std::vector<std::string> projects;
};

inline constexpr std::size_t kMaxCandidates = 300;
inline constexpr std::size_t kMaxLabelChars = 80;
inline constexpr std::size_t kMinCandidateChars = 8;

struct Finished {
  std::vector<records::api::Candidate> items;
  std::uint64_t left_out = 0;
};

// Normalises, scrubs, drops thin texts and repeats, clips, caps at 300 and
// flags each candidate against the stored items. The lock is taken for
// each lookup only.
MemoryResult<Finished> finish_candidates(MemoryStore& store, const std::vector<RawCandidate>& raw,
                                         const std::optional<std::string>& project);

// The id of a current item of that kind and project whose text equals
// `text` in ASCII case; a user item is looked up without a project. Takes
// the lock itself.
MemoryResult<std::optional<std::string>> find_duplicate(MemoryStore& store, MemoryKind kind,
                                                        const std::optional<std::string>& project,
                                                        std::string_view text);

// Reads the source and flags its candidates; writes nothing.
MemoryResult<ImportPreview> preview(MemoryStore& store, const records::api::PreviewRequest& request);

// Adds the candidates as one import batch, each through remember.
MemoryResult<ImportResult> apply_import(MemoryStore& store, records::api::ImportRequest request);

// The 100 newest batches, newest first.
MemoryResult<std::vector<ImportBatch>> list_batches(MemoryStore& store);

// Removes a batch's items and row in one transaction, then rewrites the
// memory files of the projects they belonged to.
MemoryResult<UndoResult> undo_batch(MemoryStore& store, std::string_view id);
Status<std::string> delete_batch_row(sql::Connection& db, std::string_view id);

// Every current item, oldest first, read under one hold of the lock.
MemoryResult<records::ExportFile> export_all(MemoryStore& store);
records::ExportItem to_export_item(const MemoryItem& item);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const PreviewedFile*) {
  using T = PreviewedFile;
  return json::record<T>("PreviewedFile", json::field("path", &T::path), json::field("tool", &T::tool),
                         json::field("items", &T::items));
}
constexpr auto json_shape(const ImportPreview*) {
  using T = ImportPreview;
  return json::record<T>("ImportPreview", json::field("source", &T::source), json::field("label", &T::label),
                         json::field("items", &T::items), json::field("leftOut", &T::left_out),
                         json::field("files", &T::files), json::field("project", &T::project));
}
constexpr auto json_shape(const ImportResult*) {
  using T = ImportResult;
  return json::record<T>("ImportResult", json::field("importId", &T::import_id), json::field("added", &T::added),
                         json::field("skipped", &T::skipped), json::field("projects", &T::projects));
}
constexpr auto json_shape(const ImportBatch*) {
  using T = ImportBatch;
  return json::record<T>("ImportBatch", json::field("id", &T::id), json::field("source", &T::source),
                         json::field("label", &T::label), json::field("createdAt", &T::created_at),
                         json::field("added", &T::added), json::field("present", &T::present));
}
constexpr auto json_shape(const ImportList*) {
  using T = ImportList;
  return json::record<T>("ImportList", json::field("imports", &T::imports));
}
constexpr auto json_shape(const UndoResult*) {
  using T = UndoResult;
  return json::record<T>("UndoResult", json::field("removed", &T::removed), json::field("projects", &T::projects));
}

}  // namespace tessivar::memory::import

TESSIVAR_JSON_DECLARE(tessivar::memory::import::ImportPreview);
TESSIVAR_JSON_DECLARE(tessivar::memory::import::ImportResult);
TESSIVAR_JSON_DECLARE(tessivar::memory::import::ImportList);
TESSIVAR_JSON_DECLARE(tessivar::memory::import::UndoResult);
