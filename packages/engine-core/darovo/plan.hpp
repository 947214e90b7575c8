// darovo/plan: a bot's flight plan on disk and the questions asked of it.
// Owns the plan file and version file places under the automation folder,
// their reading and writing, the walk into nested steps, the plan version
// listing, the secret names that a plan's steps use, the checks every plan
// passes before it is saved, and the Telegram and event-name questions.
#pragma once

#include "base/result.hpp"
#include "records/flight_plan.hpp"

#include <cstddef>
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

// ---- checks before a save ------------------------------------------------------

inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxDescriptionChars = 2000;
inline constexpr std::size_t kMaxTriggers = 10;
inline constexpr std::size_t kMaxHosts = 50;
inline constexpr std::size_t kMaxSteps = 100;
// Ends the host message: "... Write only the host, for example <this>."
inline constexpr std::string_view kSampleHost = "api.example.com";

// Normalises the plan in place (texts trimmed and cut, hosts lower case,
// the permission lists sorted sets) while checking it in one fixed order;
// the first problem as one sentence for the user, nothing for a valid plan.
// A refused plan may be partly normalised; callers do not store it.
std::optional<std::string> validate(records::FlightPlan& plan);

// Whether a folder trigger's path (already trimmed, no trailing separator)
// may be watched: full, below a drive or share, and not a system, app-data
// or key folder. Nothing means it may.
std::optional<std::string> check_watched_folder(std::string_view path);

// The checks of `steps` and, depth first, of their nested steps against a
// plan whose permissions are already normalised. `seen` and `counter` are
// shared by every level of one validation (empty and 0 at the top).
std::optional<std::string> check_steps(const records::FlightPlan& plan, const std::vector<records::Step>& steps,
                                       std::set<std::string>& seen, std::size_t& counter);

// A copy of the first step with this id, the step itself first, then its
// nested steps depth first.
std::optional<records::Step> find_step(const records::Step& step, std::string_view id);

// ---- questions of a stored plan -------------------------------------------------

// A telegram trigger, or a "telegram_send" step at any depth.
bool uses_telegram(const records::FlightPlan& plan);

// Whether a message of the named allowed chat starts a flight: a telegram
// trigger for that chat (or "*") without a command, or whose command is the
// message's first word, "@<bot>" allowed when it names this bot (ASCII
// letters compared without case).
bool telegram_trigger_matches(const records::FlightPlan& plan, std::string_view chat, std::string_view text,
                              std::string_view bot_user);

// 1 to 64 bytes of a-z, 0-9, ".", "-" and "_", not starting or ending with ".".
bool valid_event_name(std::string_view text);

}  // namespace tessivar::darovo::plan
