/*
 * Collects the instruction files that a table of known places names inside one folder, and cuts
 * their text into raw candidates. find_instruction_files resolves the folder once and walks the
 * table, FileReader tries each path at most once, and read_instruction_file turns down what is a
 * link, too big, not UTF-8 or outside the folder. cut_instruction_file then appends a candidate
 * for each paragraph or top-level list item, tagged with the tool and the current heading. A file
 * that cannot be read is dropped without an error.
 */
#include "memory/import.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "memory/import_detail.hpp"
#include "paths/compare.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace tessivar::memory::import {
namespace {

namespace fs = std::filesystem;

bool ends_with_one_of(std::string_view name, const std::array<std::string_view, 2>& endings) {
  // An empty ending is passed over, since ends_with is true for an empty string and would let
  // every name in.
  return std::any_of(endings.begin(), endings.end(),
                     [&](std::string_view e) { return !e.empty() && name.ends_with(e); });
}

std::string_view trim_trailing(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

class FileReader {
 public:
  explicit FileReader(fs::path root) : root_(std::move(root)) {}

  // Appends the file when it is new to this call and reads.
  void add(std::string_view tool, std::string path, const fs::path& full, std::vector<InstructionFile>& out) {
    // Marked before the read, so a path named by two rows is read once, under the first row's
    // tool, and a failed read is not tried again.
    if (!seen_.insert(full.native()).second) return;
    auto text = read_instruction_file(root_, full);
    if (text) out.push_back({std::string(tool), std::move(path), std::move(*text)});
  }

  void add_folder(const InstructionSource& row, const fs::path& folder, std::vector<InstructionFile>& out) {
    auto entries = platform::list_dir(folder);
    if (!entries) return;
    // Sorted so that the order of candidates, and which files the limit drops, does not depend on
    // the order the directory gives.
    std::sort(entries->begin(), entries->end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    for (const auto& entry : *entries) {
      std::string_view name = utf8::is_valid(entry.name) ? std::string_view(entry.name) : std::string_view();
      // The endings are ASCII; a name's other letters cannot make or break one.
      if (!ends_with_one_of(ascii::lower(name), row.endings)) continue;
      add(row.tool, std::string(row.path) + "/" + utf8::make_valid(entry.name), folder / entry.name, out);
    }
  }

 private:
  fs::path root_;
  std::set<std::string> seen_;
};

}  // namespace

std::vector<InstructionFile> find_instruction_files(const fs::path& folder) {
  std::error_code ec;
  // Resolved up front because lies_under compares canonical paths with this root.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return {};

  std::vector<InstructionFile> files;
  FileReader reader(root);
  for (const auto& row : kInstructionSources) {
    fs::path entry = root / row.path;
    auto status = fs::symlink_status(entry, ec);
    if (ec || !fs::exists(status) || fs::is_symlink(status)) continue;
    bool is_folder = fs::is_directory(status);
    if (row.entry == SourceEntry::File && !is_folder) reader.add(row.tool, std::string(row.path), entry, files);
    if (row.entry == SourceEntry::Folder && is_folder) reader.add_folder(row, entry, files);
    // A folder row can add many files at once and overshoot the limit, so the list is cut back
    // here; earlier rows of the table win.
    if (files.size() >= kMaxInstructionFiles) {
      files.resize(kMaxInstructionFiles);
      break;
    }
  }
  return files;
}

std::optional<std::string> read_instruction_file(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status) || fs::is_symlink(status) || fs::is_directory(status)) return std::nullopt;
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !paths::lies_under(canonical, root)) return std::nullopt;

  // Checked again on the descriptor that is read: the path may have been
  // swapped for a link, a FIFO or a bigger file since.
  auto read = platform::read_regular(canonical, kMaxInstructionFileBytes + 1, platform::LastLink::Refuse);
  if (!read || read->bytes.size() > kMaxInstructionFileBytes || !paths::lies_under(read->real_path, root))
    return std::nullopt;
  if (!utf8::is_valid(read->bytes)) return std::nullopt;
  return std::move(read->bytes);
}

void flush_paragraph(std::string_view tool, std::string_view path, std::vector<std::string>& lines,
                     const std::optional<std::string>& heading, std::vector<RawCandidate>& out) {
  // With no lines nothing is added, so a caller can flush at every break without checking first.
  if (lines.empty()) return;
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  RawCandidate c;
  c.content = clean_line(joined);
  c.tags.emplace_back(tool);
  if (heading) c.tags.push_back(*heading);
  c.file = std::string(path);
  c.kind = MemoryKind::Project;
  out.push_back(std::move(c));
  lines.clear();
}

std::size_t cut_instruction_file(const InstructionFile& file, std::vector<RawCandidate>& out) {
  auto lines = split_lines(file.content);
  std::size_t first = 0;
  if (!lines.empty() && utf8::trim_space(lines[0]) == "---") {
    // Front matter counts only when "---" is the very first line. For the lines "---", "a: b",
    // "---", "Text", first ends at 3, the index of "Text".
    first = 1;
    while (first < lines.size() && utf8::trim_space(lines[first]) != "---") ++first;
    if (first < lines.size()) ++first;  // the closing "---"
  }

  std::size_t made = 0;
  std::optional<std::string> heading;
  std::vector<std::string> paragraph;
  bool in_fence = false;
  auto flush = [&] {
    // Since out may already hold candidates of earlier files, only its growth is counted for this
    // one.
    std::size_t before = out.size();
    flush_paragraph(file.tool, file.path, paragraph, heading, out);
    made += out.size() - before;
  };

  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = utf8::trim_space(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      flush();
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    // These lines end a paragraph and are dropped themselves.
    if (t.empty() || t == "---" || t.starts_with("<!--") || t.starts_with("|")) {
      flush();
      continue;
    }
    if (is_heading(t)) {
      flush();
      std::string slug = source_slug(t);
      // Tags the candidates that follow until the next heading; a heading without a usable slug
      // clears the tag.
      heading = slug.empty() ? std::nullopt : std::optional<std::string>(std::move(slug));
      continue;
    }
    if (list_marker_length(line) > 0) {
      flush();
      std::string item(t.substr(list_marker_length(t)));
      bool indented = line.starts_with("  ") || line.starts_with('\t');
      // An indented item continues the candidate before it: "Use tabs:" and "in Go files" become
      // "Use tabs in Go files". The test on made keeps out.back() from being a candidate of the
      // previous file, or from being read on an empty list.
      if (indented && made > 0) {
        RawCandidate& last = out.back();
        std::string merged(trim_trailing(last.content, ":."));
        merged += ' ';
        merged += item;
        last.content = std::string(utf8::trim_space(merged));
        continue;
      }
      // Flushed at once, so a top-level item is a candidate of its own and does not join the next
      // line.
      paragraph.push_back(std::move(item));
      flush();
      continue;
    }
    paragraph.emplace_back(t);
  }
  flush();
  return made;
}

}  // namespace tessivar::memory::import
