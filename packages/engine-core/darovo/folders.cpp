/*
 * Turns a plan's folder triggers into watches and compares them with what lies on disk. A listing
 * narrows in two steps, first to regular files, then to names that pass the prefix rule and the
 * pattern. A bot's folder_seen is filled from such listings, and scan_candidates hands out copies
 * of it with the watches, so a scan need not keep the registry. No function here takes the store's
 * lock; those that touch bot state or the registry rely on the caller's.
 */
#include "darovo/folders.hpp"

#include "base/utf8.hpp"
#include "darovo/store.hpp"

#include <algorithm>
#include <set>
#include <variant>

namespace tessivar::darovo {

namespace plan {

std::vector<folders::FolderWatch> folder_triggers(const records::FlightPlan& plan) {
  std::vector<folders::FolderWatch> watches;
  for (const records::Trigger& trigger : plan.triggers)
    if (const auto* folder = std::get_if<records::TriggerFolder>(&trigger))
      watches.push_back({folder->path, folder->pattern.value_or("*")});
  return watches;
}

}  // namespace plan

namespace folders {

namespace {

char32_t fold_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

}  // namespace

// Backs up only to the last "*" met: a later "*" can take whatever an
// earlier one would, so retrying the earlier ones never finds a match this
// misses. Trying every split for every "*" instead is exponential on
// patterns such as "*a*a*a*a*b", and the folder scan runs this every pass;
// here the work stays within pattern length times name length.
bool glob_match(std::string_view pattern_text, std::string_view name_text) {
  std::u32string pattern = utf8::code_points(pattern_text);
  std::u32string name = utf8::code_points(name_text);
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::u32string::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    // Tested before the literal case, so a "*" that is itself in the name cannot use up the
    // pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == U'?' || fold_ascii(pattern[p]) == fold_ascii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::u32string::npos) {
      // Gives the last star one more character and starts again behind it. "*ab" on "aab": "a"
      // matches, "b" fails at index 1, so n becomes 1 again, and "ab" then matches to the end.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

std::vector<platform::DirEntry> regular_files(const std::filesystem::path& folder) {
  auto entries = platform::list_dir(folder);
  if (!entries) return {};
  std::vector<platform::DirEntry> files;
  for (platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::File) continue;
    entry.name = utf8::make_valid(entry.name);
    files.push_back(std::move(entry));
  }
  return files;
}

std::vector<FolderFile> list_matching(const std::filesystem::path& folder, std::string_view pattern) {
  std::vector<FolderFile> files;
  for (platform::DirEntry& entry : regular_files(folder)) {
    const std::string& name = entry.name;
    if (name.starts_with('.') || name.starts_with("~$") || !glob_match(pattern, name)) continue;
    // name refers to entry.name, so it must not be read once this has moved it.
    files.push_back({std::move(entry.name), entry.size});
  }
  return files;
}

void sync_seen(const records::FlightPlan& plan, records::BotState& state) {
  std::vector<FolderWatch> watches = plan::folder_triggers(plan);
  std::erase_if(state.folder_seen, [&](const auto& entry) {
    return std::none_of(watches.begin(), watches.end(), [&](const FolderWatch& w) { return w.path == entry.first; });
  });
  for (const FolderWatch& watch : watches) {
    if (state.folder_seen.contains(watch.path)) continue;
    std::vector<FolderFile> files = list_matching(watch.path, watch.pattern);
    if (files.size() > kMaxSeen) files.resize(kMaxSeen);
    // Creates the set even when the listing is empty: its presence marks the folder as
    // snapshotted. Without it the next sync would take files that arrived since as already
    // present.
    std::set<std::string>& seen = state.folder_seen[watch.path];
    for (FolderFile& file : files) seen.insert(std::move(file.name));
  }
}

std::vector<ScanCandidate> scan_candidates(const Registry& registry) {
  // Views into the open flights' own strings, valid only while the registry stays unchanged.
  std::set<std::string_view> flying;
  for (const auto& [id, open] : registry.open_flights) flying.insert(open.bot_id);
  std::vector<ScanCandidate> candidates;
  for (const auto& [bot_id, entry] : registry.bots) {
    if (!entry.state.launched || flying.contains(bot_id)) continue;
    std::vector<FolderWatch> watches = plan::folder_triggers(entry.plan);
    if (watches.empty()) continue;
    candidates.push_back({bot_id, std::move(watches), entry.state.folder_seen});
  }
  return candidates;
}

}  // namespace folders

}  // namespace tessivar::darovo
