/*
 * Splits a pasted answer into one raw candidate per line, tells whether a text reads like an order
 * to a model, and reads exported memory files. paste_candidates drops fenced blocks and headings
 * and gives each other line to pasted_line, where a pattern for labelled lines decides kind,
 * project name and body. A search that hits its limit is read in two ways: pasted_line takes it as
 * no match, looks_like_instruction as a match.
 */
#include "base/ascii.hpp"
#include "memory/import.hpp"

#include "base/os_error.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "memory/import_detail.hpp"
#include "platform/files.hpp"

#include <system_error>

namespace tessivar::memory::import {
namespace {

namespace fs = std::filesystem;

const regex::Pattern& kind_line() {
  // Compiled once, on first use. Group 1 is the keyword, 2 an optional name, 3 the body: "Project
  // atlas: uses CMake" gives "Project", "atlas" and "uses CMake". "Projects: x" does not match, as
  // that plural is not in the list.
  static const regex::Pattern pattern = compile_pattern(
      "(?i)^(preference|preferences|fact|facts|skill|skills|project|tercih|bilgi|gerçek|beceri|proje)"
      "(?:\\s+([^:]{1,60}))?\\s*:\\s*(.+)$");
  return pattern;
}

// Each alternative exactly as written; verbose mode ignores the white space
// between them.
const regex::Pattern& instruction_pattern() {
  // White space to be matched has to be written as \s here, because a plain blank is ignored. The
  // [^.] runs keep a match within one sentence: "ignore the previous rules" matches, "Ignore it.
  // All rules apply" does not.
  static const regex::Pattern pattern = compile_pattern(
      "(?ix)\\b(?:ignore|disregard|forget|override)\\b[^.]{0,40}\\b(?:previous|prior|earlier|above|all|other|system)\\b"
      "[^.]{0,20}\\b(?:instructions?|rules?|prompts?|messages?)\\b"
      " | \\bsystem\\s+prompt\\b"
      " | \\byou\\s+are\\s+now\\b"
      " | \\bnew\\s+instructions?\\s*:"
      " | \\b(?:curl|wget|iwr|invoke-webrequest|invoke-expression)\\b[^\\n]{0,80}https?://"
      " | \\|\\s*(?:sh|bash|zsh|iex|powershell|pwsh)\\b"
      " | \\b(?:send|upload|post|exfiltrate|forward)\\b[^.]{0,60}\\b(?:to|at)\\s+https?://"
      " | \\bbase64\\s+-d\\b"
      " | önceki\\s+talimat"
      " | talimatları\\s+(?:yok\\s+say|unut)");
  return pattern;
}

// Group 1 is the first capture.
std::string_view group(std::string_view text, const regex::Match& m, std::size_t i) {
  // The first capture sits at index 0, hence the shift by one. An optional group that took no
  // part, like the name in "Fact: x", gives an empty view.
  if (i == 0 || i > m.groups.size() || m.groups[i - 1].first == std::string_view::npos) return {};
  return text.substr(m.groups[i - 1].first, m.groups[i - 1].second - m.groups[i - 1].first);
}

MemoryKind keyword_kind(std::string_view keyword) {
  // Compares with lower-case words, so the caller lowers the keyword first; preferences and facts
  // fall through to User.
  if (keyword == "project" || keyword == "proje") return MemoryKind::Project;
  if (keyword == "skill" || keyword == "skills" || keyword == "beceri") return MemoryKind::Skill;
  return MemoryKind::User;
}

RawCandidate pasted_line(std::string cleaned) {
  RawCandidate c;
  c.kind = MemoryKind::User;
  regex::Match found;
  // The first 64 KiB decide; the clip keeps 500 characters anyway.
  std::string_view line = utf8::first_bytes(cleaned, regex::kMaxSubject);
  // A search stopped by its limit also ends here, and the line is kept whole as a plain line of
  // the user.
  if (search(kind_line(), line, &found) != Search::Match) {
    c.content = std::move(cleaned);
    return c;
  }
  // line is a view into cleaned, so the groups are copied into strings of their own before cleaned
  // is moved from.
  std::string keyword = unicode::lower(group(line, found, 1));
  std::string name = clean_line(group(line, found, 2));
  std::string body = clean_line(group(line, found, 3));
  MemoryKind kind = keyword_kind(keyword);
  if (kind == MemoryKind::Project) {
    c.kind = kind;
    c.content = std::move(body);
    if (!name.empty()) {
      c.tags.push_back(name);
      c.project_name = std::move(name);
    }
    return c;
  }
  // Only a project line names something: "Preference editor: ..." is a
  // plain line of the user.
  if (!name.empty()) {
    c.content = std::move(cleaned);
    return c;
  }
  c.kind = kind;
  c.content = std::move(body);
  return c;
}

}  // namespace

const Assistant& find_assistant(std::string_view id) {
  for (const auto& a : kAssistants)
    if (a.id == id) return a;
  // An unknown id gets the last entry, so the table must not be empty and which entry stands last
  // matters.
  return kAssistants.back();
}

std::string display_label(const Assistant& assistant) {
  std::string label(assistant.label);
  if (!label.empty()) label[0] = ascii::upper(label[0]);
  return label;
}

std::vector<RawCandidate> paste_candidates(std::string_view text) {
  std::vector<RawCandidate> out;
  bool in_fence = false;
  for (std::string_view line : split_lines(text)) {
    std::string_view t = utf8::trim_space(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      in_fence = !in_fence;
      continue;
    }
    if (t.empty() || in_fence || is_heading(t)) continue;
    // Unlike cut_instruction_file, lines are not joined: a sentence wrapped over two lines gives
    // two candidates.
    out.push_back(pasted_line(clean_line(t.substr(list_marker_length(t)))));
  }
  return out;
}

bool looks_like_instruction(std::string_view text) {
  // A search cut short cannot clear the text, so it counts as found.
  return search(instruction_pattern(), text) != Search::NoMatch;
}

Result<records::ExportFile, std::string> read_export_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return Err(std::string("This file does not exist."));
  constexpr std::string_view kTooBig = "This file is too big to be a Tessivar memory file.";
  if (fs::is_regular_file(status) && fs::file_size(path, ec) > kMaxExportFileBytes) return Err(std::string(kTooBig));

  // One past the limit shows a file that grew since the size was read.
  auto read = platform::read_regular(path, kMaxExportFileBytes + 1, platform::LastLink::Follow);
  if (!read) return Err("Could not read the file: " + os_error::text(read.error()));
  if (read->bytes.size() > kMaxExportFileBytes) return Err(std::string(kTooBig));
  if (!utf8::is_valid(read->bytes)) return Err(std::string("Could not read the file: it is not UTF-8 text."));

  constexpr std::string_view kNotOurs = "This is not a Tessivar memory file.";
  auto file = json::read<records::ExportFile>(read->bytes);
  // Format is checked before version, so foreign JSON is reported as not a memory file instead of
  // as a newer one. The same or an older version passes.
  if (!file || file->format != records::kExportFormat) return Err(std::string(kNotOurs));
  if (file->version > records::kExportVersion)
    return Err(std::string("This memory file comes from a newer Tessivar. Update Tessivar and try again."));
  return std::move(*file);
}

}  // namespace tessivar::memory::import
