// darovo/plan: a bot's flight plan on disk and the questions asked of its
// steps. Owns the plan file and version file places under the automation
// folder, their reading and writing, the walk into nested steps, the plan
// version listing and the secret names that a plan's steps use.
#pragma once

#include "base/result.hpp"
#include "records/flight_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::darovo::plan {

using Path = std::filesystem::path;

// <root>/bots/<bot id>/plan.json, .../versions and .../versions/<n>.json.
Path plan_file(const Path& root, std::string_view bot_id);
Path versions_folder(const Path& root, std::string_view bot_id);
Path version_file(const Path& root, std::string_view bot_id, std::uint32_t version);

// Nothing for a file that is missing, not UTF-8 or not a plan.
std::optional<records::FlightPlan> read(const Path& file);
std::optional<records::Trigger> read_trigger(const nlohmann::json& value);

// "Could not save: <reason>" on failure; the target is then as it was.
Status<std::string> write(const Path& file, const records::FlightPlan& plan);

// The steps directly under `then`, `else` and `steps`, in that order; members
// that are not arrays and elements that are not steps are passed over. One
// level only: a caller that needs every step walks the result again.
std::vector<records::Step> nested_steps(const records::Step& step);

// One saved version, as the version listing shows it.
struct PlanVersion {
  std::string name;
  std::uint64_t updated_at = 0;
  std::uint32_t version = 0;
  bool operator==(const PlanVersion&) const = default;
};

// Every entry of the folder that reads as a plan, whatever its name, in the
// order the file system lists them; nothing when the folder cannot be listed.
std::vector<PlanVersion> version_entries(const Path& folder);

// The bot id form: 1 to 64 bytes of a-z, 0-9, "-" and "_".
bool valid_bot_id(std::string_view id);

// Each text trimmed of Unicode white space, the empty ones dropped, the
// rest in byte order without repeats.
std::vector<std::string> normalize_name_list(const std::vector<std::string>& names);

// The names in "{{secret.NAME}}" placeholders anywhere in the plan's steps
// (nested ones included, member names never), trimmed, valid or not.
std::set<std::string> secret_names(const records::FlightPlan& plan);

}  // namespace tessivar::darovo::plan
