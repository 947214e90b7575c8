/*
 * Applies chosen candidates to the memory store as one batch, lists and undoes batches, and
 * exports the stored items. apply_import writes the batch row first, sends each candidate through
 * apply_one, then records the count or drops the row when nothing was added. The batch id, kept in
 * an item's run with app set to "import", ties items to their batch; listing and undo find them by
 * it. An import takes the store's lock anew for each of its own writes, while an undo holds it
 * from the first read to the last file written.
 */
#include "memory/import.hpp"

#include "base/utf8.hpp"
#include "memory/markdown.hpp"
#include "memory/scrub.hpp"
#include "records/api/memory.hpp"

#include <algorithm>

namespace tessivar::memory::import {
namespace {

using records::api::Candidate;

// A linear search keeps the list free of repeats and in the order of first appearance.
void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Runs one write under the lock; a failure is "storage".
template <class Bind>
Status<MemoryError> write_locked(MemoryStore& store, std::string_view sql, Bind bind) {
  // Held until return, so prepare, bind and run share one hold; between two calls the lock is free
  // and others can write.
  auto db = store.lock();
  auto stmt = db->prepare(sql);
  if (!stmt) return Err(storage_error(stmt.error()));
  bind(*stmt);
  if (auto done = stmt->run(); !done) return Err(storage_error(done.error()));
  return Ok{};
}

// The batch row alone, under the lock; a failure is "storage".
Status<MemoryError> drop_batch(MemoryStore& store, std::string_view id) {
  auto db = store.lock();
  if (auto gone = delete_batch_row(db.db(), id); !gone) return Err(storage_error(gone.error()));
  return Ok{};
}

enum class Outcome { Added, Skipped };

// One candidate through the duplicate lookup and remember; an error ends
// the import.
MemoryResult<Outcome> apply_one(MemoryStore& store, const Candidate& c, const std::string& batch,
                                const std::string& slug, std::int64_t batch_time, std::vector<std::string>& projects) {
  std::string text = clip_text(collapse_whitespace(c.content)).first;

  std::optional<std::string> key, handed;
  if (c.project && !utf8::trim_space(*c.project).empty()) {
    key = normalize_project(*c.project);
    // A blank project counts as none, but one that does not normalize skips the candidate instead
    // of storing it without its project.
    if (!key) return Outcome::Skipped;
    handed = c.project;  // as sent: remember reads it again
  }
  auto duplicate = find_duplicate(store, c.type, key, scrub::scrub_secrets(text).text);
  if (!duplicate) return Err(std::move(duplicate).error());
  if (*duplicate) return Outcome::Skipped;

  records::api::NewItem item;
  item.type = std::string(kind_name(c.type));
  item.content = std::move(text);
  item.project = std::move(handed);
  item.tags = {"imported", slug};
  item.tags.insert(item.tags.end(), c.tags.begin(), c.tags.end());
  item.app = "import";
  // The check after remember tells new items from merged ones by this id, and undo_batch finds the
  // batch's items by it.
  item.run = batch;
  item.importance = c.importance;
  auto stored = remember(store, item);
  // A candidate that remember calls invalid costs only itself; any other failure ends the import.
  if (!stored && stored.error().kind == FailureKind::invalid) return Outcome::Skipped;
  if (!stored) return Err(std::move(stored).error());
  // Merged into an item that was there before: nothing new.
  if (stored->run != batch) return Outcome::Skipped;

  // Compared as unsigned before the cast to a signed number, so zero, a time at or after the
  // batch's own and a value too big for int64 all leave the item with the date it was stored with.
  if (c.created_at && *c.created_at > 0 && *c.created_at < static_cast<std::uint64_t>(batch_time)) {
    auto dated = write_locked(store, "UPDATE items SET created_at = ?2 WHERE id = ?1", [&](sql::Statement& s) {
      s.bind(1, std::string_view(stored->id)).bind(2, static_cast<std::int64_t>(*c.created_at));
    });
    if (!dated) return Err(std::move(dated).error());
  }
  if (stored->project) add_once(projects, *stored->project);
  return Outcome::Added;
}

Result<ImportBatch, std::string> batch_from_row(const sql::Statement& row) {
  ImportBatch b;
  // Columns are read by position, in the order of the SELECT in list_batches: 0 to 2 are text, 3
  // to 5 integers. A change to that column list has to be made in these pairs too.
  for (auto [column, slot] : {std::pair{0, &b.id}, std::pair{1, &b.source}, std::pair{2, &b.label}}) {
    auto text = row.text(column);
    if (!text) return Err(text.error());
    *slot = std::move(*text);
  }
  for (auto [column, slot] : {std::pair{3, &b.created_at}, std::pair{4, &b.added}, std::pair{5, &b.present}}) {
    auto number = row.integer(column);
    if (!number) return Err(number.error());
    *slot = *number;
  }
  return b;
}

// The items of a batch that exists, under the caller's hold of the lock.
MemoryResult<std::vector<MemoryItem>> batch_items(sql::Connection& db, std::string_view id) {
  // Looking up the batch row first tells an unknown id, which is "not found", from a batch whose
  // items are all gone, which gives an empty list.
  auto exists = db.prepare("SELECT id FROM import_batches WHERE id = ?1");
  if (!exists) return Err(storage_error(exists.error()));
  auto row = exists->bind(1, id).step();
  if (!row) return Err(storage_error(row.error()));
  if (!*row) return Err(not_found("No import with this id."));
  // Has no filter on superseded_by, unlike export_all, so an undo also removes items of the batch
  // that were superseded later.
  auto stmt = db.prepare("SELECT " + std::string(kItemColumns) + " FROM items WHERE app = 'import' AND run = ?1");
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, id);
  return read_items(*stmt);
}

// The removal itself, in one transaction under the caller's hold of the
// lock.
MemoryResult<UndoResult> remove_batch(sql::Connection& db, std::string_view id) {
  // Read anew rather than passed in, because undo_batch has read the project files back since its
  // own first look at the items.
  auto items = batch_items(db, id);
  if (!items) return Err(std::move(items).error());

  auto tx = sql::Transaction::begin(db);
  if (!tx) return Err(storage_error(tx.error()));
  UndoResult out;
  for (const auto& item : *items) {
    if (auto gone = delete_item_row(db, item.id); !gone) return Err(storage_error(gone.error()));
    if (item.project) add_once(out.projects, *item.project);
  }
  // Deleted in the same transaction as the items, so the batch row and its items go together.
  if (auto gone = delete_batch_row(db, id); !gone) return Err(storage_error(gone.error()));
  if (auto done = tx->commit(); !done) return Err(storage_error(done.error()));
  out.removed = items->size();
  return out;
}

}  // namespace

MemoryResult<ImportResult> apply_import(MemoryStore& store, records::api::ImportRequest request) {
  // The checks come before the first write, so a refused request leaves no batch row behind.
  std::string slug = source_slug(request.source);
  if (slug.empty()) return Err(invalid_request("source is required."));
  if (request.items.empty()) return Err(invalid_request("Choose at least one item."));
  if (request.items.size() > kMaxCandidates) return Err(invalid_request("Import at most 300 items at a time."));
  std::string label(utf8::first_chars(utf8::trim_space(request.label), kMaxLabelChars));

  ImportResult out;
  out.import_id = new_id();
  std::int64_t batch_time = now_ms();
  auto inserted = write_locked(
      store, "INSERT INTO import_batches (id, source, label, created_at, added) VALUES (?1, ?2, ?3, ?4, 0)",
      [&](sql::Statement& s) {
        s.bind(1, std::string_view(out.import_id))
            .bind(2, std::string_view(slug))
            .bind(3, std::string_view(label))
            .bind(4, batch_time);
      });
  if (!inserted) return Err(std::move(inserted).error());

  // No transaction around the whole: what was added before a failure stays
  // under the batch id, so undoing the batch still removes it.
  for (const auto& c : request.items) {
    auto outcome = apply_one(store, c, out.import_id, slug, batch_time, out.projects);
    if (!outcome) return Err(std::move(outcome).error());
    // Both arms are lvalues of one type, so the increment lands on the chosen counter. After a
    // full run, added plus skipped equals the number of items sent.
    ++(*outcome == Outcome::Added ? out.added : out.skipped);
  }

  // Only one arm runs. With 3 added, the 0 in the row becomes 3; with none added the row is
  // deleted, so an import that only skipped items does not show up in list_batches.
  auto counted =
      out.added > 0
          ? write_locked(store, "UPDATE import_batches SET added = ?2 WHERE id = ?1",
                         [&](sql::Statement& s) {
                           s.bind(1, std::string_view(out.import_id)).bind(2, static_cast<std::int64_t>(out.added));
                         })
          : drop_batch(store, out.import_id);
  if (!counted) return Err(std::move(counted).error());
  return out;
}

MemoryResult<std::vector<ImportBatch>> list_batches(MemoryStore& store) {
  auto db = store.lock();
  // The added count was fixed at import, while the last column is counted afresh: a batch that
  // added 10 items and has since lost 3 shows 10 and 7.
  auto stmt = db->prepare(
      "SELECT b.id, b.source, b.label, b.created_at, b.added, (SELECT COUNT(*) FROM items i WHERE i.app = 'import' "
      "AND i.run = b.id)\n             FROM import_batches b ORDER BY b.created_at DESC LIMIT 100");
  if (!stmt) return Err(storage_error(stmt.error()));
  return read_rows<ImportBatch>(*stmt, batch_from_row);
}

// Takes a connection rather than the store so that it can run inside the transaction of
// remove_batch. The caller holds the lock and turns the plain error text into a storage error.
Status<std::string> delete_batch_row(sql::Connection& db, std::string_view id) {
  auto stmt = db.prepare("DELETE FROM import_batches WHERE id = ?1");
  if (!stmt) return Err(stmt.error());
  return stmt->bind(1, id).run();
}

// The projects the batch touched are read back first, so a line the user
// added by hand is kept; reading back, removing and rewriting share one
// hold of the lock.
MemoryResult<UndoResult> undo_batch(MemoryStore& store, std::string_view id) {
  auto db = store.lock();
  auto items = batch_items(db.db(), id);
  if (!items) return Err(std::move(items).error());
  std::vector<std::string> projects;
  for (const auto& item : *items)
    if (item.project) add_once(projects, *item.project);
  for (const auto& project : projects)
    if (auto merged = markdown::read_back(db.db(), project); !merged) return Err(std::move(merged).error());

  auto removed = remove_batch(db.db(), id);
  if (!removed) return removed;
  // Runs after the commit, so the files are rewritten from a table that no longer holds the
  // batch's items.
  for (const auto& project : removed->projects)
    if (auto written = write_project_file(db.db(), project); !written) return Err(std::move(written).error());
  return removed;
}

records::ExportItem to_export_item(const MemoryItem& item) {
  // Negative times are raised to 0 before the cast; without that, -1 would become
  // 18446744073709551615.
  return {item.content,
          item.kind,
          item.project,
          item.tags,
          item.importance,
          static_cast<std::uint64_t>(std::max<std::int64_t>(item.created_at, 0)),
          static_cast<std::uint64_t>(std::max<std::int64_t>(item.updated_at, 0))};
}

MemoryResult<records::ExportFile> export_all(MemoryStore& store) {
  records::ExportFile out{std::string(records::kExportFormat), records::kExportVersion, std::nullopt, {}};
  {
    auto db = store.lock();
    // Superseded items stay out of the export; the others go oldest first.
    auto stmt = db->prepare("SELECT " + std::string(kItemColumns) +
                            " FROM items WHERE superseded_by IS NULL ORDER BY created_at");
    if (!stmt) return Err(storage_error(stmt.error()));
    auto items = read_items(*stmt);
    if (!items) return Err(std::move(items).error());
    for (const auto& item : *items) out.items.push_back(to_export_item(item));
  }
  out.exported_at = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms(), 0));
  return out;
}

}  // namespace tessivar::memory::import
