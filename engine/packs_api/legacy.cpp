/*
 * Picks the packs still present on an engine, puts them in removal order and builds the two JSON
 * bodies that report on them. The selection returns pointers into the caller's span, and the
 * listing body reads through them, so the views must stay alive and in place until that body is
 * built.
 */
#include "packs_api/legacy.hpp"

#include <nlohmann/json.hpp>

#include "base/saturating.hpp"

#include <algorithm>

namespace tessivar::packs_api {

int sort_step_by_kind(const std::string& kind) {
  if (kind == "addon") return 0;
  if (kind == "pack") return 1;
  return 2;
}

std::vector<const records::api::PackStatus*> present_packs(std::span<const records::api::PackStatus> packs) {
  std::vector<const records::api::PackStatus*> out;
  for (const auto& p : packs) {
    if (p.kind == "tool") continue;
    bool present = p.disk_bytes > 0 || p.state == "paused" || p.state == "partial" || p.state == "installed";
    if (present) out.push_back(&p);
  }
  // Stability keeps packs of one rank in listing order: pack A, addon B, pack C comes out as B, A,
  // C.
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
    return sort_step_by_kind(a->kind) < sort_step_by_kind(b->kind);
  });
  return out;
}

nlohmann::json legacy_value(std::span<const records::api::PackStatus* const> present) {
  std::uint64_t total = 0;
  nlohmann::json packs = nlohmann::json::array();
  for (const auto* p : present) {
    // Saturating, so a sum past 64 bits stays at the maximum and does not wrap to a small total.
    total = saturating::add(total, p->disk_bytes);
    packs.push_back({{"bytes", p->disk_bytes}, {"id", p->id}, {"name", p->name}});
  }
  return {{"bytes", total}, {"packs", std::move(packs)}};
}

nlohmann::json removal_value(std::span<const std::string> ids,
                             std::span<const Result<std::vector<std::string>, Failure>> outcomes) {
  nlohmann::json failed = nlohmann::json::array();
  nlohmann::json removed = nlohmann::json::array();
  // Stops at the shorter list, so neither span is read past its end.
  for (std::size_t i = 0; i < ids.size() && i < outcomes.size(); ++i) {
    if (!outcomes[i]) {
      failed.push_back({{"id", ids[i]}, {"message", outcomes[i].error().message}});
      continue;
    }
    for (const auto& id : *outcomes[i]) removed.push_back(id);
  }
  return {{"failed", std::move(failed)}, {"removed", std::move(removed)}};
}

}  // namespace tessivar::packs_api
