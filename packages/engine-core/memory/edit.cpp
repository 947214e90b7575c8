#include "memory/edit.hpp"

#include "memory/markdown.hpp"
#include "records/api/memory.hpp"

#include <algorithm>

namespace tessivar::memory {
namespace {

constexpr std::string_view kEmptyText = "The text is empty or held only secrets, which are never stored.";
constexpr std::string_view kLongText = "Keep a memory item short (at most 1000 characters).";

std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// The item as it stands once its project's file is read back: the
// read-back may have changed it, or removed it (then "not_found"). Runs
// under the caller's hold of the lock, which lasts to the rewrite.
MemoryResult<MemoryItem> fetch_after_read_back(sql::Connection& db, std::string_view id) {
  auto item = get_item(db, id);
  if (!item || !item->project) return item;
  if (auto synced = markdown::sync_project_file(db, *item->project); !synced) return Err(synced.error());
  return get_item(db, id);
}

Status<MemoryError> rewrite_file(sql::Connection& db, const MemoryItem& item) {
  if (!item.project) return Ok{};
  return write_project_file(db, *item.project);
}

}  // namespace

MemoryResult<MemoryItem> update_item(MemoryStore& store, std::string_view id, const records::api::Patch& patch) {
  // The text's gate needs no database; its refusal still comes after those
  // of the id and the kind.
  std::optional<MemoryResult<std::string>> gated;
  if (patch.content) gated = gate_text(*patch.content, kEmptyText, kLongText);

  auto db = store.lock();
  auto stored = fetch_after_read_back(db.db(), id);
  if (!stored) return stored;

  MemoryKind kind = stored->kind;
  if (patch.type) {
    auto parsed = parse_kind(*patch.type);
    if (!parsed) return Err(invalid_request("type is project, user, episode or skill."));
    kind = *parsed;
  }
  if (kind == MemoryKind::User && stored->project)
    return Err(
        invalid_request("A project item cannot become a user item. Delete it and add it again without a project."));

  std::string content = stored->content;
  if (gated) {
    if (!*gated) return Err(gated->error());
    content = std::move(**gated);
  }
  std::vector<std::string> tags = patch.tags ? normalize_tags(*patch.tags) : stored->tags;
  int importance = std::clamp<int>(patch.importance.value_or(stored->importance), 1, 5);

  auto stmt = db->prepare(
      "UPDATE items SET kind = ?2, content = ?3, tags = ?4, importance = ?5, updated_at = ?6 WHERE id = ?1");
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, id)
      .bind(2, kind_name(kind))
      .bind(3, content)
      .bind(4, join_tags(tags))
      .bind(5, std::int64_t{importance})
      .bind(6, now_ms());
  if (auto ran = stmt->run(); !ran) return Err(storage_error(ran.error()));
  if (auto written = rewrite_file(db.db(), *stored); !written) return Err(written.error());
  return get_item(db.db(), id);
}

// The delete and the un-supersede run as one transaction: apart, a failure
// of the second would leave the items this one replaced hidden for good,
// superseded by an item that no longer exists.
MemoryResult<MemoryItem> forget_item(MemoryStore& store, std::string_view id) {
  auto db = store.lock();
  auto stored = fetch_after_read_back(db.db(), id);
  if (!stored) return stored;
  {
    auto tx = sql::Transaction::begin(db.db());
    if (!tx) return Err(storage_error(tx.error()));
    if (auto gone = delete_item_row(db.db(), id); !gone) return Err(storage_error(gone.error()));
    if (auto done = tx->commit(); !done) return Err(storage_error(done.error()));
  }
  if (auto written = rewrite_file(db.db(), *stored); !written) return Err(written.error());
  return stored;
}

}  // namespace tessivar::memory
