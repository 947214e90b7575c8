/*
 * Chooses which bots a new file, a Telegram message or another bot's event starts. The registry is
 * read and changed inside with_registry callbacks, while folders are listed and state is saved
 * between them, from copies. A folder scan collects its candidates in one callback, then
 * scan_candidate enters the registry again for each file that the candidate's copy does not list
 * as seen, so a bot can be deleted in between. The other questions take one callback each, and the
 * plans they return are copies.
 */
#include "darovo/matching.hpp"

#include "darovo/folders.hpp"
#include "darovo/plan.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <variant>

namespace tessivar::darovo {

namespace {

enum class Look { kWaiting, kGone, kReady };

// The second look at the same size makes the file ready; the entry goes
// then, so a bot that comes back under this id starts over.
Look look_at(Registry& registry, const std::string& bot_id, const folders::FolderWatch& watch,
             const folders::FolderFile& file, records::BotState& confirmed) {
  // try_emplace leaves an existing entry alone, so it->second is still the size from the previous
  // look. Sizes 100, 250 and 250 on three scans give waiting, waiting and ready.
  auto [it, added] = registry.pending_files.try_emplace(PendingFile{bot_id, watch.path, file.name}, file.size);
  if (added || it->second != file.size) {
    it->second = file.size;
    return Look::kWaiting;
  }
  registry.pending_files.erase(it);
  auto bot = registry.bots.find(bot_id);
  if (bot == registry.bots.end()) return Look::kGone;
  std::set<std::string>& seen = bot->second.state.folder_seen[watch.path];
  seen.insert(file.name);
  while (seen.size() > folders::kMaxSeen) seen.erase(seen.begin());
  // Copied while the lock is held, so the caller can write the state file afterwards without
  // reading the registry again.
  confirmed = bot->second.state;
  return Look::kReady;
}

}  // namespace

std::optional<FolderFlight> scan_candidate(DarovoStore& store, const folders::ScanCandidate& candidate) {
  for (const folders::FolderWatch& watch : candidate.watches) {
    auto seen = candidate.seen.find(watch.path);
    std::vector<folders::FolderFile> files = folders::list_matching(watch.path, watch.pattern);
    std::sort(files.begin(), files.end(),
              [](const folders::FolderFile& a, const folders::FolderFile& b) { return a.name < b.name; });
    for (const folders::FolderFile& file : files) {
      if (seen != candidate.seen.end() && seen->second.contains(file.name)) continue;
      records::BotState confirmed;
      Look look =
          store.with_registry([&](Registry& r) { return look_at(r, candidate.bot_id, watch, file, confirmed); });
      // A waiting file does not end the loop, so the files after it get their sizes recorded in
      // the same scan.
      if (look != Look::kReady) continue;
      // Unreported: memory keeps the name, and the flight still goes.
      (void)save_state(store.root, candidate.bot_id, confirmed);
      // With new files a and b, the first scan leaves both waiting; the second returns a here, and
      // b keeps its pending entry for a later scan.
      return FolderFlight{candidate.bot_id, watch.path, file.name, file.size};
    }
  }
  return std::nullopt;
}

namespace {

bool has_telegram_trigger(const records::FlightPlan& plan) {
  return std::any_of(plan.triggers.begin(), plan.triggers.end(), [](const records::Trigger& trigger) {
    return std::holds_alternative<records::TriggerTelegram>(trigger);
  });
}

}  // namespace

std::vector<FolderFlight> scan_watched_folders(DarovoStore& store) {
  std::vector<folders::ScanCandidate> candidates =
      store.with_registry([](const Registry& registry) { return folders::scan_candidates(registry); });
  std::vector<FolderFlight> ready;
  for (const folders::ScanCandidate& candidate : candidates)
    if (auto flight = scan_candidate(store, candidate)) ready.push_back(std::move(*flight));
  return ready;
}

bool telegram_in_use(const DarovoStore& store) {
  return store.with_registry([](const Registry& registry) {
    return std::any_of(registry.bots.begin(), registry.bots.end(), [](const auto& bot) {
      return bot.second.state.launched && has_telegram_trigger(bot.second.plan);
    });
  });
}

std::vector<records::FlightPlan> telegram_trigger_targets(const DarovoStore& store, std::string_view chat,
                                                          std::string_view text, std::string_view bot_user) {
  return store.with_registry([&](const Registry& registry) {
    std::vector<records::FlightPlan> plans;
    for (const auto& [id, entry] : registry.bots)
      if (entry.state.launched && plan::telegram_trigger_matches(entry.plan, chat, text, bot_user))
        plans.push_back(entry.plan);
    return plans;
  });
}

std::vector<records::FlightPlan> bot_event_targets(const DarovoStore& store, std::string_view event,
                                                   std::string_view source) {
  // bot_event_match takes the source before the event, the reverse of this function; both are
  // string views, so a swap would still compile.
  return store.with_registry([&](const Registry& registry) { return bot_event_match(registry.bots, source, event); });
}

}  // namespace tessivar::darovo
