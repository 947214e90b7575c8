/*
 * Builds the JSON object that stands for one library item: its stored fields, then its media
 * links, then its standing in the backup. The stored fields come from the item, the links from
 * media_url, and the backup keys from the shared record that state.library_sync hands out through
 * with(). A chain of tests on that record picks at most one reason why the item has no backup
 * copy, and without a reason the two issue keys are left out.
 */
#include "handoffs/item_json.hpp"

#include "api/app_state.hpp"
#include "handoffs/media.hpp"
#include "library/item.hpp"
#include "library_sync/state.hpp"
#include "platform/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::handoffs {

namespace {

using library::ItemKind;

// The backup plans name motion videos and voice-overs by the kinds they
// are stored as.
std::string_view backup_kind(ItemKind kind) {
  switch (kind) {
    case ItemKind::Motion: return "video";
    case ItemKind::Voice: return "file";
    default: return library::kind_name(kind);
  }
}

// Both texts are owned copies, so the result stays valid after the with() call that built it has
// returned. The error is filled only for "failed".
struct CloudIssue {
  std::string issue;
  std::optional<std::string> error;
};

// The order of the tests decides the answer, as the first match wins. An item of 5,000,000 bytes
// under a limit of 4,000,000 that also has a recorded failure gives "too_large", not "failed".
std::optional<CloudIssue> cloud_issue(const library_sync::BackupRecord& r, const library::LibraryItem& item) {
  if (!r.enabled || r.kinds.empty() || item.kind == ItemKind::App || item.size == 0) return std::nullopt;
  if (r.object_ids.contains(item.id) || r.excluded.contains(item.id)) return std::nullopt;
  // Compared under the backup's name for the kind: a plan listing only "video" covers a Motion
  // item, while a Voice item looks for "file" and gives "plan".
  if (std::find(r.kinds.begin(), r.kinds.end(), backup_kind(item.kind)) == r.kinds.end())
    return CloudIssue{"plan", std::nullopt};
  // A limit of 0 means no limit, and an item of exactly the limit still passes.
  if (r.max_object_bytes != 0 && item.size > r.max_object_bytes) return CloudIssue{"too_large", std::nullopt};
  if (auto failure = r.failures.find(item.id); failure != r.failures.end())
    return CloudIssue{"failed", failure->second.message};
  return CloudIssue{"waiting", std::nullopt};
}

}  // namespace

nlohmann::json item_value(api::AppState& state, const library::LibraryItem& item) {
  nlohmann::json links = nlohmann::json::array();
  for (const auto& link : item.links) {
    links.push_back({{"app", link.app},
                     {"at", link.at},
                     {"label", link.label},
                     {"target", link.target ? nlohmann::json(*link.target) : nlohmann::json(nullptr)}});
  }
  nlohmann::json out = {
      {"id", item.id},
      {"kind", library::kind_name(item.kind)},
      {"title", item.title},
      {"sourceApp", item.source_app},
      {"createdAt", item.created_at},
      {"path", item.path},
      {"mime", item.mime ? nlohmann::json(*item.mime) : nlohmann::json(nullptr)},
      {"size", item.size},
      {"hasPreview", item.has_preview},
      {"meta", item.meta},
      {"links", std::move(links)},
  };
  if (item.has_preview) out["previewUrl"] = media_url(state, item.id, "preview");
  // A symbolic link at the end of the path is followed. Without a regular file the key is absent,
  // not null.
  if (platform::is_regular_file(item.disk_path, platform::LastLink::Follow))
    out["fileUrl"] = media_url(state, item.id, "file");

  bool backed_up = false;
  bool excluded = false;
  state.library_sync->with([&](const library_sync::BackupRecord& r) {
    backed_up = r.object_ids.contains(item.id);
    excluded = r.excluded.contains(item.id);
  });
  out["backedUp"] = backed_up;
  out["cloudExcluded"] = excluded;
  auto issue = state.library_sync->with([&](const library_sync::BackupRecord& r) { return cloud_issue(r, item); });
  if (issue) {
    out["cloudIssue"] = issue->issue;
    out["cloudError"] = issue->error ? nlohmann::json(*issue->error) : nlohmann::json(nullptr);
  }
  return out;
}

}  // namespace tessivar::handoffs
