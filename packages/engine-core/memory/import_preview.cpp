/*
 * Turns a folder, an exported memory file or a pasted text into a list of candidates for import,
 * each compared with what the store already holds. preview picks the source by the type of the
 * request; the source makes raw candidates and passes them to finish_candidates, which cleans the
 * text, drops repeats and sets the status marks. Folder and paste hand over all their candidates
 * in one call, while an exported file hands over one at a time and so keeps its own repeat set and
 * limit. The lock is taken per lookup, so the store may change between two candidates.
 */
#include "memory/import.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "memory/import_detail.hpp"
#include "memory/scrub.hpp"
#include "memory/search_terms.hpp"
#include "records/api/memory.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

namespace tessivar::memory::import {
namespace {

namespace fs = std::filesystem;
using records::api::Candidate;

// The similarity check: enough terms to mean something, a few best matches,
// and the share of terms they must have in common (7 of 10).
constexpr std::size_t kMinSimilarTerms = 3;
// Two integers instead of 0.7 keep the comparison an exact multiplication without rounding.
constexpr std::uint64_t kOverlapNumerator = 7;
constexpr std::uint64_t kOverlapDenominator = 10;

// A repeat is the same project, kind and lower-cased text.
using RepeatKey = std::tuple<std::optional<std::string>, MemoryKind, std::string>;

// finish_candidates gives user candidates no project, so the same user line exported under two
// projects still counts as a repeat.
RepeatKey repeat_key(const Candidate& c) { return {c.project, c.type, unicode::lower(c.content)}; }

// The first item of up to five best full-text matches that shares 70 per
// cent of the terms.
MemoryResult<std::optional<std::string>> find_similar(MemoryStore& store, const std::optional<std::string>& project,
                                                      const std::vector<std::string>& terms) {
  // IS instead of = lets a null project match rows that have none. bm25 gives better matches lower
  // values, so ascending order puts the best first.
  static const std::string kSql = std::string("SELECT ") + std::string(kItemColumnsQualified) +
                                  " FROM items_fts JOIN items ON items.rowid = items_fts.rowid"
                                  " WHERE items_fts MATCH ?2 AND items.superseded_by IS NULL"
                                  " AND (items.scope = 'user' OR items.project IS ?1)"
                                  " ORDER BY bm25(items_fts) LIMIT 5";
  MemoryResult<std::vector<MemoryItem>> rows = std::vector<MemoryItem>();
  {
    // The lock covers only the query; the terms are compared after it is released.
    auto db = store.lock();
    auto stmt = db->prepare(kSql);
    if (!stmt) return Err(storage_error(stmt.error()));
    stmt->bind(1, project).bind(2, fts_query(terms));
    rows = read_items(*stmt);
  }
  if (!rows) return Err(std::move(rows).error());
  std::set<std::string> mine(terms.begin(), terms.end());
  for (const auto& item : *rows) {
    auto theirs = search_terms(item.content);
    std::uint64_t common = 0;
    for (const auto& t : std::set<std::string>(theirs.begin(), theirs.end())) common += mine.count(t);
    // The share is taken of the longer list, so a short text contained in a long one is not
    // similar. With 5 common terms, lists of 5 and 7 pass (50 >= 49), lists of 5 and 8 do not (50
    // < 56). The 1 keeps two empty lists from passing as 0 >= 0.
    std::uint64_t most = std::max<std::uint64_t>({terms.size(), theirs.size(), 1});
    if (common * kOverlapDenominator >= most * kOverlapNumerator) return std::optional<std::string>(item.content);
  }
  return std::optional<std::string>();
}

// The last component of the path as given, or the whole path when it has
// none ("/", "..").
std::string last_component(const std::string& path) {
  // "/home/notes/" loses its final slash and gives "notes"; "/" keeps its only one, which leaves
  // an empty last part and so the whole path.
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return utf8::path_text(fs::path(path));
  return utf8::path_text(fs::path(std::string(last)));
}

MemoryResult<ImportPreview> preview_folder(MemoryStore& store, const std::string& path) {
  std::error_code ec;
  // A link at the folder itself is refused like a missing folder: the
  // preview reads only what lies in the folder the user chose.
  auto own = fs::symlink_status(path, ec);
  // This call follows a link and the one before does not: it tells whether a folder is there,
  // while own shows whether the path itself is a link.
  auto status = fs::status(path, ec);
  if (ec || !fs::is_directory(status) || fs::is_symlink(own))
    return Err(invalid_request("This folder does not exist."));
  auto key = normalize_project(path);
  if (!key) return Err(invalid_request("Choose a folder with a full path."));

  ImportPreview out;
  std::vector<RawCandidate> raw;
  for (const auto& file : find_instruction_files(path)) {
    // Counted before finish_candidates drops short texts and repeats, so the counts of the files
    // can add up to more than the items in the preview.
    std::size_t n = cut_instruction_file(file, raw);
    out.files.push_back({file.path, file.tool, n});
  }
  // One call for all files, so repeats between files collapse and the limit holds for the folder
  // as a whole.
  auto finished = finish_candidates(store, raw, key);
  if (!finished) return Err(std::move(finished).error());
  out.source = "folder";
  out.label = last_component(path);
  out.items = std::move(finished->items);
  out.left_out = finished->left_out;
  out.project = std::move(key);
  return out;
}

MemoryResult<ImportPreview> preview_file(MemoryStore& store, const std::string& path) {
  auto file = read_export_file(path);
  if (!file) return Err(invalid_request(std::move(file).error()));

  ImportPreview out;
  out.source = "tessivar-file";
  out.label = last_component(path);
  std::set<RepeatKey> seen;
  for (auto& item : file->items) {
    // A project that does not normalize becomes none, and the item is still previewed.
    std::optional<std::string> project = item.project ? normalize_project(*item.project) : std::nullopt;
    std::vector<RawCandidate> one{
        {std::move(item.content), std::move(item.tags), std::nullopt, std::nullopt, item.type}};
    // finish_candidates takes one project per call and each item may have its own, so items go in
    // singly. Its repeat set and limit then see just one item, which is why both are applied again
    // below.
    auto finished = finish_candidates(store, one, project);
    if (!finished) return Err(std::move(finished).error());
    if (finished->items.empty()) continue;
    Candidate& c = finished->items.front();
    if (!seen.insert(repeat_key(c)).second) continue;
    if (out.items.size() >= kMaxCandidates) {
      ++out.left_out;
      continue;
    }
    // A raw candidate carries neither date nor importance, so both are copied over from the
    // exported item here.
    c.created_at = item.created_at;
    c.importance = item.importance;
    out.items.push_back(std::move(c));
  }
  return out;
}

MemoryResult<ImportPreview> preview_paste(MemoryStore& store, const records::api::PreviewPaste& paste) {
  const Assistant& assistant = find_assistant(paste.assistant);
  // Blank first: a long text of white space is still "nothing pasted".
  if (utf8::trim_space(paste.text).empty()) return Err(invalid_request("Paste the answer first."));
  if (paste.text.size() > kMaxPasteBytes)
    return Err(invalid_request("The text is too long. Paste at most 256 KB at a time."));
  // A paste comes with no folder and so no project; a name found on a project line travels in
  // project_name instead.
  auto finished = finish_candidates(store, paste_candidates(paste.text), std::nullopt);
  if (!finished) return Err(std::move(finished).error());
  ImportPreview out;
  out.source = std::string(assistant.id);
  out.label = display_label(assistant);
  out.items = std::move(finished->items);
  out.left_out = finished->left_out;
  return out;
}

}  // namespace

MemoryResult<std::optional<std::string>> find_duplicate(MemoryStore& store, MemoryKind kind,
                                                        const std::optional<std::string>& project,
                                                        std::string_view text) {
  // Holds the lock for this one lookup. The callers pass a project that is already normalized.
  auto db = store.lock();
  return find_equal(db.db(), kind, project, text);
}

MemoryResult<Finished> finish_candidates(MemoryStore& store, const std::vector<RawCandidate>& raw,
                                         const std::optional<std::string>& project) {
  Finished out;
  std::set<RepeatKey> seen;
  for (const auto& r : raw) {
    std::string text = collapse_whitespace(r.content);
    // The patterns never look at more than 64 KiB; the clip keeps 500
    // characters anyway.
    text = std::string(utf8::first_bytes(text, regex::kMaxSubject));
    // Scrubbing has to come before the clip: a secret cut in two might no longer match its
    // pattern, and half of it would stay in the text. What is too short after scrubbing is dropped
    // and not counted in left_out.
    auto scrubbed = scrub::scrub_secrets(text);
    if (!scrub::has_content(scrubbed.text) || utf8::count_chars(scrubbed.text) < kMinCandidateChars) continue;
    auto [clipped, shortened] = clip_text(scrubbed.text);

    Candidate c;
    c.content = std::move(clipped);
    c.type = r.kind;
    if (r.kind != MemoryKind::User) c.project = project;
    // Repeats go before the limit is checked, so left_out counts distinct candidates only: 310 of
    // them give 300 items and a left_out of 10.
    if (!seen.insert(repeat_key(c)).second) continue;
    if (out.items.size() >= kMaxCandidates) {
      ++out.left_out;
      continue;
    }

    auto duplicate = find_duplicate(store, c.type, c.project, c.content);
    if (!duplicate) return Err(std::move(duplicate).error());
    if (*duplicate) {
      // An equal item makes the similarity search pointless. Texts of fewer than three terms skip
      // it too, since one shared word could then be enough: 1 of 1 is above 7 of 10.
      c.status.push_back("duplicate");
    } else if (auto terms = search_terms(c.content); terms.size() >= kMinSimilarTerms) {
      auto similar = find_similar(store, c.project, terms);
      if (!similar) return Err(std::move(similar).error());
      if (*similar) {
        c.status.push_back("similar");
        c.similar_to = std::move(*similar);
      }
    }
    if (scrubbed.changed) c.status.push_back("secretRemoved");
    if (shortened) c.status.push_back("shortened");
    if (looks_like_instruction(c.content)) c.status.push_back("instruction");

    c.project_name = r.project_name;
    c.tags = normalize_tags(r.tags);
    c.file = r.file;
    // Only an equal item or text that reads like an instruction starts unticked; similar,
    // shortened or scrubbed candidates stay ticked.
    c.checked = std::none_of(c.status.begin(), c.status.end(),
                             [](const std::string& s) { return s == "duplicate" || s == "instruction"; });
    out.items.push_back(std::move(c));
  }
  return out;
}

MemoryResult<ImportPreview> preview(MemoryStore& store, const records::api::PreviewRequest& request) {
  if (const auto* paste = std::get_if<records::api::PreviewPaste>(&request)) return preview_paste(store, *paste);
  if (const auto* folder = std::get_if<records::api::PreviewFolder>(&request))
    return preview_folder(store, folder->path);
  // The two other types are ruled out above. A new request type needs its own branch before this
  // line, or std::get throws.
  return preview_file(store, std::get<records::api::PreviewFile>(request).path);
}

}  // namespace tessivar::memory::import
