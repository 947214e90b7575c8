// darovo/folders: watched folders of folder triggers. Owns which entries of
// a watched folder count as its files, the file-name pattern language, the
// snapshot of files already present that a launched bot takes so only later
// arrivals start flights, and the choice of bots the periodic scan lists.
#pragma once

#include "platform/files.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::darovo {
struct Registry;
}

namespace tessivar::darovo::folders {

// Names a snapshot takes from one folder's listing.
inline constexpr std::size_t kMaxSeen = 5000;

struct FolderWatch {
  std::string path;  // as the stored plan holds it
  std::string pattern;  // "*" when the trigger has none
  bool operator==(const FolderWatch&) const = default;
};

struct FolderFile {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FolderFile&) const = default;
};

// The regular files directly in the folder (folders, links, fifos and the
// like never are), in the file system's order, names made valid UTF-8 (a
// broken sequence as U+FFFD); empty when the folder cannot be listed.
std::vector<platform::DirEntry> regular_files(const std::filesystem::path& folder);

// The regular files of the folder, one level, in the file system's order,
// whose names (made valid UTF-8) begin with neither "." nor "~$" and match
// the pattern. Links are never files; sizes come from the listing. A folder
// that cannot be listed gives an empty list.
std::vector<FolderFile> list_matching(const std::filesystem::path& folder, std::string_view pattern);

// "?" one character, "*" any run, the rest itself with A-Z and a-z alike;
// over code points, the whole name.
bool glob_match(std::string_view pattern, std::string_view name);

// Drops the seen sets of folders the plan no longer watches and snapshots
// each newly watched one (the first kMaxSeen listed names, then sorted);
// sets that exist are kept. Run under the store's lock.
void sync_seen(const records::FlightPlan& plan, records::BotState& state);

struct ScanCandidate {
  std::string bot_id;
  std::vector<FolderWatch> watches;
  records::FolderSeen seen;
  bool operator==(const ScanCandidate&) const = default;
};

// The launched bots without an open flight that watch a folder, in registry
// order. The caller holds the store's lock.
std::vector<ScanCandidate> scan_candidates(const Registry& registry);

}  // namespace tessivar::darovo::folders

namespace tessivar::darovo::plan {

// One watch per folder trigger, in trigger order.
std::vector<folders::FolderWatch> folder_triggers(const records::FlightPlan& plan);

}  // namespace tessivar::darovo::plan
