/*
 * Keeps a project's items and its memory file in step, in both directions. Writing renders the
 * items to text, stores the file and records its hash; reading back compares the file's hash with
 * the recorded one and, when they differ, parses the lines and merges them into the items in one
 * transaction. A merge is followed by a rewrite, which gives new lines their markers and records
 * the new hash. The marker ids tie lines to items, and the connection's lock must be held from the
 * read to the rewrite.
 */
#include "memory/markdown.hpp"

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "memory/project_file.hpp"
#include "memory/regex.hpp"
#include "memory/scrub.hpp"

#include <array>
#include <map>
#include <set>

namespace tessivar::memory {
namespace {

// Written by render and looked for by parse, which lets a merge delete items only when it finds
// this line. If the wording changes, deletions in files with the old header are no longer taken
// over.
constexpr std::string_view kHeader = "# Project memory";
// Must stay a single line that does not start with a list sign, or parse would take it for an
// item.
constexpr std::string_view kIntro =
    "Tessivar keeps this file in sync with what its agents remember about this project. You can edit, add or "
    "delete lines here: agents see the change the next time they look something up. One item per line; keep the "
    "`<!-- m:... -->` markers at the end of lines.";
constexpr std::string_view kNothingYet = "_Nothing yet._";

struct Section {
  std::string_view heading;
  std::string_view lowered;
  MemoryKind kind;
};
// The order here is the order of the sections in the file.
constexpr std::array<Section, 3> kSections{{
    {"Rules and decisions", "rules and decisions", MemoryKind::Project},
    {"Recipes", "recipes", MemoryKind::Skill},
    {"History", "history", MemoryKind::Episode},
}};

// The pattern takes in the white space before the marker and is tied to the line's end, so a
// marker in the middle of a line stays part of the text.
const regex::Pattern& marker_pattern() {
  static const regex::Pattern p = [] {
    auto compiled = regex::Pattern::compile(R"(\s*<!--\s*m:([A-Za-z0-9]{4,40})\s*-->\s*$)");
    if (!compiled) std::abort();  // a constant pattern
    return std::move(*compiled);
  }();
  return p;
}

// The exact headings come first, then words found anywhere in the heading: "Changelog" gives
// Episode. Skill words are tried before history words, so "Recipe history" gives Skill.
MemoryKind heading_kind(std::string_view rest) {
  std::string h = unicode::lower(utf8::trim_space(rest));
  for (const Section& s : kSections)
    if (h == s.lowered) return s.kind;
  auto has = [&](std::string_view w) { return h.find(w) != std::string::npos; };
  if (has("recipe") || has("skill") || has("how to")) return MemoryKind::Skill;
  if (has("history") || has("event") || has("log")) return MemoryKind::Episode;
  return MemoryKind::Project;
}

// One item line's rest (after "- " or "* "): its text and marker id. The
// marker stands at the very end, so only the line's last stretch is
// searched; a line too long to scan keeps its first stretch as text.
std::pair<std::string_view, std::optional<std::string>> split_marker(std::string_view rest) {
  // The start may fall inside a UTF-8 character, so the loop below moves it on past the
  // continuation bytes.
  std::size_t from = rest.size() > regex::kMaxSubject ? rest.size() - regex::kMaxSubject : 0;
  while (from < rest.size() && (static_cast<unsigned char>(rest[from]) & 0xC0) == 0x80) ++from;
  auto found = marker_pattern().find(rest.substr(from));
  std::string_view text = rest;
  std::optional<std::string> id;
  if (found && *found) {
    const regex::Match& m = **found;
    // Match offsets count from `from`, so it is added back. For "Use tabs <!-- m:ab12 -->" the
    // match starts at 8 and the id spans 16 to 20, which leaves "Use tabs" and "ab12".
    text = rest.substr(0, from + m.start);
    id = std::string(rest.substr(from + m.groups[0].first, m.groups[0].second - m.groups[0].first));
  }
  return {utf8::first_bytes(utf8::trim_space(text), regex::kMaxSubject), std::move(id)};
}

MemoryError file_error(const std::filesystem::path& file, const std::string& reason) {
  return {FailureKind::io, "file", "Could not write " + utf8::path_text(file) + ": " + reason};
}

std::string hash_of(std::string_view text) { return crypto::hex(crypto::sha256(text)); }

// An upsert keeps one row per project, holding the hash of the latest write.
Status<MemoryError> record_hash(sql::Connection& db, std::string_view project, const std::string& hash) {
  auto stmt = db.prepare(
      "INSERT INTO project_files (project, written_hash) VALUES (?1, ?2) ON CONFLICT(project) DO UPDATE SET "
      "written_hash = excluded.written_hash");
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, project).bind(2, hash);
  if (auto done = stmt->run(); !done) return Err(storage_error(done.error()));
  return Ok{};
}

// Binds the values left to right from ?1 on, so arguments must stand in the order of the
// statement's numbers.
Status<std::string> run(sql::Connection& db, std::string_view text, auto&&... values) {
  auto stmt = db.prepare(text);
  if (!stmt) return Err(stmt.error());
  int index = 0;
  (stmt->bind(++index, values), ...);
  return stmt->run();
}

// Whether a current item of the project has this text, ASCII letters
// compared without regard to case (items this read-back wrote included).
Result<bool, std::string> has_equal_text(sql::Connection& db, std::string_view project, std::string_view text) {
  // The kind is not compared, so the same text under another heading counts as equal too.
  auto stmt =
      db.prepare("SELECT id FROM items WHERE project = ?1 AND superseded_by IS NULL AND lower(content) = lower(?2)");
  if (!stmt) return Err(stmt.error());
  stmt->bind(1, project).bind(2, text);
  return stmt->step();
}

// The merge itself, inside the caller's transaction.
Status<std::string> merge(sql::Connection& db, std::string_view project, const markdown::Parsed& parsed,
                          const std::vector<MemoryItem>& items) {
  // User items stay out because render never writes them: their absence from the file must not
  // read as a deletion. The pointers refer into `items`, which must outlive the map.
  std::map<std::string, const MemoryItem*, std::less<>> kept;
  for (const MemoryItem& item : items)
    if (item.kind != MemoryKind::User) kept.emplace(item.id, &item);
  // The ids the file still accounts for; what is in `kept` but not here is deleted at the end.
  std::set<std::string, std::less<>> named;
  std::int64_t now = now_ms();

  for (const markdown::Entry& entry : parsed.entries) {
    std::string text = scrub::scrub_secrets(collapse_whitespace(entry.text)).text;
    // Skipped before its id is noted, so the line does not protect its item from deletion.
    if (!scrub::has_content(text)) continue;
    // An overlong line is cut here, not refused.
    text = std::string(utf8::first_chars(text, kItemChars));
    std::string_view kind = kind_name(entry.kind);

    if (entry.id) {
      if (auto it = kept.find(*entry.id); it != kept.end()) {
        named.insert(*entry.id);
        const MemoryItem& item = *it->second;
        // An untouched line leaves updated_at alone; otherwise one edit would make the project's
        // other items look newly changed as well.
        if (item.content == text && item.kind == entry.kind) continue;
        auto done = run(db, "UPDATE items SET content = ?2, kind = ?3, updated_at = ?4 WHERE id = ?1", item.id,
                        std::string_view(text), kind, now);
        if (!done) return done;
        continue;
      }
    }
    // An unmarked line (or one with a foreign id) that repeats an item's
    // text keeps that item, even when the item's own line is gone: the
    // rewrite gives the line its marker back instead of losing both.
    bool repeats = false;
    // Goes through all matches without stopping at the first, so that items with equal text are
    // all kept.
    for (const auto& [id, item] : kept) {
      if (!ascii::iequals(item->content, text)) continue;
      named.insert(id);
      repeats = true;
    }
    if (repeats) continue;
    // `kept` holds the texts from before the merge, so the database is asked about rows that
    // earlier lines have changed or added.
    auto equal = has_equal_text(db, project, text);
    if (!equal) return Err(std::move(equal).error());
    if (*equal) continue;
    auto done = run(db,
                    "INSERT INTO items (id, kind, scope, project, content, app, importance, created_at, updated_at) "
                    "VALUES (?1, ?2, 'project', ?3, ?4, 'file', 3, ?5, ?5)",
                    std::string_view(new_id()), kind, project, std::string_view(text), now);
    if (!done) return done;
  }

  // Without the header the file may be something else entirely; only a
  // file that still says what it is can delete items.
  if (!parsed.header_seen) return Ok{};
  // A file with just the header and no item lines therefore deletes everything in `kept`.
  for (const auto& [id, item] : kept) {
    if (named.contains(id)) continue;
    if (auto done = delete_item_row(db, id); !done) return done;
  }
  return Ok{};
}

}  // namespace

namespace markdown {

// "/srv/app" gives "/srv/app/.tessivar/memory.md". Without a path, read_back and
// write_project_file do nothing and report no error.
std::optional<std::filesystem::path> file_path_for(std::string_view project) {
  if (!project.starts_with('/') || project.starts_with("//")) return std::nullopt;
  return std::filesystem::path(std::string(project)) / ".tessivar" / "memory.md";
}

std::string render(const std::vector<MemoryItem>& items) {
  std::string out;
  out.append(kHeader).append("\n\n").append(kIntro).append("\n");
  for (const Section& s : kSections) {
    out.append("\n## ").append(s.heading).append("\n\n");
    bool any = false;
    for (const MemoryItem& item : items) {
      if (item.kind != s.kind) continue;
      // White space is collapsed because parse reads line by line: a newline in the content would
      // split the item and part it from its marker.
      out.append("- ").append(collapse_whitespace(item.content)).append(" <!-- m:").append(item.id).append(" -->\n");
      any = true;
    }
    if (!any) out.append(kNothingYet).append("\n");
  }
  return out;
}

// Lines before the first "## " heading count as Project. Lines are trimmed first, so indented list
// lines are items too.
Parsed parse(std::string_view text) {
  Parsed out;
  MemoryKind kind = MemoryKind::Project;
  bool in_comment = false;
  // The last line needs no newline: `at` then moves to one past the size, which ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(at, end - at);
    at = end + 1;
    if (raw.ends_with('\r') && end < text.size()) raw.remove_suffix(1);
    std::string_view line = utf8::trim_space(raw);

    // A comment over several lines is skipped up to and including the line with its "-->", so list
    // lines inside it are not items.
    if (in_comment) {
      if (line.find("-->") != std::string_view::npos) in_comment = false;
      continue;
    }
    if (line.starts_with("<!--")) {
      in_comment = line.find("-->") == std::string_view::npos;
      continue;
    }
    if (line == kHeader) {
      out.header_seen = true;
      continue;
    }
    if (line.starts_with("## ")) {
      kind = heading_kind(line.substr(3));
      continue;
    }
    if (!line.starts_with("- ") && !line.starts_with("* ")) continue;
    auto [item, id] = split_marker(line.substr(2));
    // A line reduced to its marker is dropped, so to the merge it looks deleted.
    if (item.empty()) continue;
    out.entries.push_back({std::string(item), std::move(id), kind});
  }
  return out;
}

MemoryResult<bool> read_back(sql::Connection& db, std::string_view project) {
  if (!file_path_for(project)) return false;
  auto text = project_file::read(std::filesystem::path(std::string(project)));
  // A file that is missing, unreadable or not valid UTF-8 changes nothing, so removing the whole
  // file does not delete the items.
  if (!text || !utf8::is_valid(*text)) return false;
  std::string hash = hash_of(*text);

  auto known = db.prepare("SELECT written_hash FROM project_files WHERE project = ?1");
  if (!known) return Err(storage_error(known.error()));
  known->bind(1, project);
  auto row = known->step();
  if (!row) return Err(storage_error(row.error()));
  // With no recorded hash the file is merged as if it was edited.
  if (*row) {
    auto written = known->text(0);
    if (written && *written == hash) return false;
  }

  Parsed parsed = parse(*text);
  auto items = list_project_items(db, project);
  if (!items) return Err(items.error());
  auto tx = sql::Transaction::begin(db);
  if (!tx) return Err(storage_error(tx.error()));
  if (auto merged = merge(db, project, parsed, *items); !merged) return Err(storage_error(merged.error()));
  if (auto done = tx->commit(); !done) return Err(storage_error(done.error()));
  // True even when the merge changed no item. The rewrite then records a new hash; without it the
  // same file would be parsed again on each call.
  return true;
}

Status<MemoryError> sync_project_file(sql::Connection& db, std::string_view project) {
  auto merged = read_back(db, project);
  if (!merged) return Err(std::move(merged).error());
  if (!*merged) return Ok{};
  return write_project_file(db, project);
}

Status<MemoryError> sync_project_file(MemoryStore& store, std::string_view project) {
  // One hold covers both the merge and the rewrite. The store's mutex is not recursive, so a
  // caller that already holds it must use the other form.
  auto db = store.lock();
  return sync_project_file(db.db(), project);
}

}  // namespace markdown

Status<MemoryError> write_project_file(sql::Connection& db, std::string_view project) {
  auto file = markdown::file_path_for(project);
  if (!file) return Ok{};
  std::filesystem::path folder{std::string(project)};
  // A missing project folder is not an error, and it is not created.
  if (!project_file::folder_exists(folder)) return Ok{};

  auto items = list_project_items(db, project);
  if (!items) return Err(items.error());
  // No file is started for a project without items, but an existing one is rewritten so that its
  // old lines go.
  if (items->empty() && !project_file::file_exists(folder)) return Ok{};
  std::string text = markdown::render(*items);
  if (auto written = project_file::write(folder, text); !written) return Err(file_error(*file, written.error()));
  // Recorded only after the write succeeded. The other way round, a failed write would leave the
  // old file looking hand-edited, and the next read-back could delete newer items it lacks.
  return record_hash(db, project, hash_of(text));
}

Status<MemoryError> write_project_file(MemoryStore& store, std::string_view project) {
  auto db = store.lock();
  return write_project_file(db.db(), project);
}

}  // namespace tessivar::memory
