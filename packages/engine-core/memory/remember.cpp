// Remembering: one item stored, or merged into an equal current one.
#include "memory/memory.hpp"

#include "base/utf8.hpp"
#include "memory/markdown.hpp"
#include "memory/regex.hpp"
#include "memory/scrub.hpp"
#include "records/api/memory.hpp"

namespace tessivar::memory {
namespace {

constexpr std::string_view kBadType = "type is project, user, episode or skill.";
constexpr std::string_view kBadProject = "project must be the absolute path of the project folder.";
constexpr std::string_view kNothing =
    "Nothing to remember: the text is empty or held only secrets, which are never stored.";
constexpr std::string_view kTooLong =
    "Keep a memory item short (at most 1000 characters): one rule, decision or fact per item.";
constexpr std::string_view kNoSuperseded = "supersedes: there is no item with this id in the same project.";
// The most characters of an agent or run name.
constexpr std::size_t kLabelChars = 200;

std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// The first id a one-column query finds, or nothing.
MemoryResult<std::optional<std::string>> first_id(sql::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return Err(storage_error(row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = stmt.text(0);
  if (!id) return Err(storage_error(id.error()));
  return std::optional<std::string>(std::move(*id));
}

struct Settled {
  MemoryKind kind;
  std::string scope;
  std::optional<std::string> project;
  std::string content;
  std::string tags;
  std::int64_t importance;
  std::optional<std::string> agent;
  std::optional<std::string> run;
};

// An agent or run name is stored beside the item and shown with it: it is
// scrubbed like the text, then cut, so it carries neither a secret nor a
// body's worth of text.
std::optional<std::string> settle_label(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return std::string(utf8::first_chars(scrub::scrub_secrets(*raw).text, kLabelChars));
}

// Every check that needs no database, in the order of their refusals.
MemoryResult<Settled> settle(const records::api::NewItem& in) {
  auto kind = parse_kind(in.type);
  if (!kind) return Err(invalid_request(std::string(kBadType)));
  std::optional<std::string> project;
  if (in.project && !utf8::trim_space(*in.project).empty()) {
    project = normalize_project(*in.project);
    if (!project) return Err(invalid_request(std::string(kBadProject)));
  }
  auto content = gate_text(in.content, kNothing, kTooLong);
  if (!content) return Err(std::move(content).error());
  if (*kind == MemoryKind::User) project.reset();
  std::string scope = *kind != MemoryKind::User && project ? "project" : "user";
  std::int64_t importance = in.importance.value_or(3);
  importance = importance < 1 ? 1 : importance > 5 ? 5 : importance;
  return Settled{
      *kind,      std::move(scope),       std::move(project),  std::move(*content), join_tags(normalize_tags(in.tags)),
      importance, settle_label(in.agent), settle_label(in.run)};
}

// The merge or the insert, under the store's lock. The insert and the
// supersede update commit together: apart, a failure between them would
// leave both items current.
MemoryResult<std::string> store_item(sql::Connection& db, const Settled& s, const records::api::NewItem& in,
                                     std::int64_t now) {
  std::string_view kind = kind_name(s.kind);
  auto found = find_equal(db, s.kind, s.project, s.content);
  if (!found) return Err(std::move(found).error());
  if (*found) {
    auto merge = db.prepare("UPDATE items SET updated_at = ?2, importance = max(importance, ?3) WHERE id = ?1");
    if (!merge) return Err(storage_error(merge.error()));
    merge->bind(1, **found).bind(2, now).bind(3, s.importance);
    if (auto done = merge->run(); !done) return Err(storage_error(done.error()));
    return std::move(**found);
  }

  if (in.supersedes) {
    auto older = db.prepare("SELECT id FROM items WHERE id = ?1 AND project IS ?2");
    if (!older) return Err(storage_error(older.error()));
    older->bind(1, *in.supersedes).bind(2, s.project);
    auto there = first_id(*older);
    if (!there) return Err(std::move(there).error());
    if (!*there) return Err(invalid_request(std::string(kNoSuperseded)));
  }

  auto tx = sql::Transaction::begin(db);
  if (!tx) return Err(storage_error(tx.error()));
  std::string id = new_id();
  auto insert = db.prepare(
      "INSERT INTO items (id, kind, scope, project, content, tags, app, run, agent, importance, created_at, "
      "updated_at, supersedes)\n  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12)");
  if (!insert) return Err(storage_error(insert.error()));
  insert->bind(1, id).bind(2, kind).bind(3, s.scope).bind(4, s.project).bind(5, s.content).bind(6, s.tags);
  insert->bind(7, in.app).bind(8, s.run).bind(9, s.agent).bind(10, s.importance).bind(11, now);
  insert->bind(12, in.supersedes);
  if (auto done = insert->run(); !done) return Err(storage_error(done.error()));
  if (in.supersedes) {
    auto replace = db.prepare("UPDATE items SET superseded_by = ?2 WHERE id = ?1");
    if (!replace) return Err(storage_error(replace.error()));
    replace->bind(1, *in.supersedes).bind(2, id);
    if (auto done = replace->run(); !done) return Err(storage_error(done.error()));
  }
  if (auto done = tx->commit(); !done) return Err(storage_error(done.error()));
  return id;
}

}  // namespace

MemoryResult<std::optional<std::string>> find_equal(sql::Connection& db, MemoryKind kind,
                                                    const std::optional<std::string>& project, std::string_view text) {
  auto stmt = db.prepare(kEqualTextStatement);
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, kind_name(kind)).bind(2, kind == MemoryKind::User ? std::nullopt : project).bind(3, text);
  return first_id(*stmt);
}

MemoryResult<std::string> gate_text(std::string_view raw, std::string_view empty, std::string_view too_long) {
  std::string collapsed = collapse_whitespace(raw);
  if (collapsed.size() > regex::kMaxSubject) return Err(invalid_request(std::string(too_long)));
  std::string text = scrub::scrub_secrets(collapsed).text;
  if (!scrub::has_content(text)) return Err(invalid_request(std::string(empty)));
  if (utf8::count_chars(text) > kItemChars) return Err(invalid_request(std::string(too_long)));
  return text;
}

MemoryResult<MemoryItem> remember(MemoryStore& store, const records::api::NewItem& in) {
  auto settled = settle(in);
  if (!settled) return Err(std::move(settled).error());
  const Settled& s = *settled;
  // Hand edits of the project's file come in first: the rewrite below
  // would otherwise drop a line the user added since the last read-back.
  // All in one hold, so no other writer's file or item comes between the
  // read-back, the change and the rewrite (nor between the change and the
  // reply).
  auto db = store.lock();
  if (s.project) {
    if (auto merged = markdown::read_back(db.db(), *s.project); !merged) return Err(std::move(merged).error());
  }
  auto stored = store_item(db.db(), s, in, now_ms());
  if (!stored) return Err(std::move(stored).error());
  if (s.project) {
    if (auto written = write_project_file(db.db(), *s.project); !written) return Err(std::move(written).error());
  }
  return get_item(db.db(), *stored);
}

}  // namespace tessivar::memory
