/*
 * Checks a flight plan and tidies it in place, returning the first problem as a sentence for the
 * user, or nothing when the plan passes. The entry point trims the texts, then goes through id,
 * triggers, permissions, limits, steps and secret names in that order. Each trigger type has its
 * own overload, which may rewrite the trigger's members. By the time check_steps receives the
 * plan, its permissions are already normalised. A refused plan may have been partly changed.
 */
#include "darovo/plan.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "darovo/schedule.hpp"
#include "darovo/vault.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <type_traits>
#include <variant>

namespace tessivar::darovo::plan {

namespace {

using records::FlightPlan;
using records::Trigger;

constexpr std::string_view kFolderNotFull =
    "Write the folder's full path, for example C:\\Users\\you\\Documents\\Inbox.";
constexpr std::string_view kFolderWholeDrive = "Pick a folder, not a whole drive.";
constexpr std::string_view kFolderForbidden =
    "Darovo does not watch system folders, app data or key folders. Pick a folder of your own files.";

// Key and app-data folders at any depth. ".config" and ".local" are where
// Linux keeps what the other systems keep under AppData.
constexpr std::array<std::string_view, 11> kForbiddenComponents = {
    "..", ".ssh", ".aws", ".kube", ".gnupg", ".azure", ".docker", "appdata", ".tessivar", ".config", ".local",
};
// System folders right under the root, the Linux ones last ("tmp" stays
// allowed: a download or scan folder often lies there).
constexpr std::array<std::string_view, 21> kForbiddenTops = {
    "etc",
    "usr",
    "bin",
    "sbin",
    "system",
    "windows",
    "library",
    "programdata",
    "$recycle.bin",
    "program files",
    "program files (x86)",
    "system volume information",
    "proc",
    "sys",
    "dev",
    "boot",
    "run",
    "var",
    "root",
    "lib",
    "lib64",
};

template <std::size_t N>
bool in_folder_list(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Trimmed of Unicode white space, in place.
void trim_member(std::string& text) { text = std::string(utf8::trim_space(text)); }

// Trimmed; a member that is then empty goes.
void trim_optional_member(std::optional<std::string>& text) {
  // A blank command, pattern or sender ends up absent, so the checks that follow see it as not
  // given.
  if (!text) return;
  trim_member(*text);
  if (text->empty()) text.reset();
}

bool valid_telegram_command(std::string_view command) {
  // The limit of 33 counts the slash plus 32 more characters. The prefix test also guarantees a
  // first character, without which begin() + 1 would run past the end.
  if (command.size() > 33 || !command.starts_with('/')) return false;
  return std::all_of(command.begin() + 1, command.end(), [](char c) { return ascii::is_alnum_or(c, "_"); });
}

bool valid_folder_pattern(std::string_view pattern) {
  return pattern.size() <= 64 && pattern.find_first_of("/\\:") == std::string_view::npos;
}

// Expects text already in lower case, since capitals are refused. A port, a path or a single label
// fails too: example.com passes, example.com:443 and localhost do not.
bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '.' || host.back() == '.' || host.find('.') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return ascii::is_lower(c) || ascii::is_digit(c) || c == '.' || c == '-'; });
}

std::optional<std::string> check_plan_trigger(records::TriggerSchedule& t, const FlightPlan&) {
  auto parsed = schedule::parse(t.every, t.cron);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

std::optional<std::string> check_plan_trigger(records::TriggerTelegram& t, const FlightPlan&) {
  trim_member(t.chat);
  if (t.chat != "*" && !valid_bot_id(t.chat))
    return "A Telegram trigger needs the name of an allowed chat, or * for any allowed chat.";
  trim_optional_member(t.command);
  if (t.command && !valid_telegram_command(*t.command))
    return "A Telegram command starts with / and uses letters, digits and _, for example /price.";
  return std::nullopt;
}

std::optional<std::string> check_plan_trigger(records::TriggerFolder& t, const FlightPlan&) {
  trim_member(t.path);
  while (!t.path.empty() && (t.path.back() == '/' || t.path.back() == '\\')) t.path.pop_back();
  if (auto problem = check_watched_folder(t.path)) return problem;
  trim_optional_member(t.pattern);
  if (t.pattern && !valid_folder_pattern(*t.pattern))
    return "A folder pattern is a file name with * or ?, for example *.pdf.";
  return std::nullopt;
}

std::optional<std::string> check_plan_trigger(records::TriggerBotEvent& t, const FlightPlan& plan) {
  trim_member(t.event);
  if (!valid_event_name(t.event))
    return "An event name uses lowercase letters, digits, ., - and _, for example gold.drop.";
  trim_optional_member(t.from);
  if (!t.from) return std::nullopt;
  if (!valid_bot_id(*t.from)) return "\"from\" must be the id of another bot.";
  if (*t.from == plan.id) return "A bot cannot listen to its own events.";
  return std::nullopt;
}

// The set removes duplicates and sorts, and the limit counts what remains: API.example.com and
// api.example.com become one entry. The caller's list is replaced only after every host has
// passed.
std::optional<std::string> normalize_plan_hosts(std::vector<std::string>& hosts) {
  std::set<std::string> kept;
  for (const std::string& entry : hosts) {
    std::string host = ascii::lower(utf8::trim_space(entry));
    if (!valid_host_name(host))
      return "\"" + host + "\" is not a host name. Write only the host, for example " + std::string(kSampleHost) + ".";
    kept.insert(std::move(host));
  }
  if (kept.size() > kMaxHosts) return "A bot can reach at most " + std::to_string(kMaxHosts) + " hosts.";
  hosts.assign(kept.begin(), kept.end());
  return std::nullopt;
}

std::optional<std::string> check_plan_limits(const records::Limits& limits) {
  if (limits.flights_per_day < 1 || limits.flights_per_day > 1440) return "Flights per day must be between 1 and 1440.";
  if (limits.tokens_per_flight < 1000 || limits.tokens_per_flight > 500000)
    return "Tokens per flight must be between 1,000 and 500,000.";
  if (limits.timeout_sec < 10 || limits.timeout_sec > 3600)
    return "The flight timeout must be between 10 seconds and 1 hour.";
  return std::nullopt;
}

}  // namespace

// Judges the path by its text alone, without touching the disk. C:\Data\Inbox splits into c:, data
// and inbox, and /srv/inbox into srv and inbox; key folders are then looked for in every part,
// system folders only at the top.
std::optional<std::string> check_watched_folder(std::string_view path) {
  if (path.empty()) return std::string(kFolderNotFull);
  std::string copy = ascii::lower(path);
  std::replace(copy.begin(), copy.end(), '/', '\\');
  // Taken from the original path, because in the copy a leading slash has already become a
  // backslash.
  bool rooted = path.starts_with('/');
  bool drive = copy.size() >= 3 && copy[1] == ':' && copy[2] == '\\';
  if (!drive && !copy.starts_with("\\\\") && !rooted) return std::string(kFolderNotFull);

  std::vector<std::string_view> parts;
  std::string_view rest = copy;
  while (!rest.empty()) {
    std::size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    // Empty parts from leading or doubled separators are dropped, so they cannot shift the
    // position of the top folder. The parts are views into copy, which must stay unchanged while
    // they are used.
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (parts.size() < 2) return std::string(kFolderWholeDrive);
  for (std::string_view part : parts)
    if (in_folder_list(kForbiddenComponents, part)) return std::string(kFolderForbidden);
  // A drive path has its drive letter in parts[0], and a backslash share path its server name, so
  // the top folder comes one later. The size check above makes sure parts[1] exists.
  std::string_view top = rooted ? parts[0] : parts[1];
  if (in_folder_list(kForbiddenTops, top)) return std::string(kFolderForbidden);
  return std::nullopt;
}

std::optional<std::string> validate(FlightPlan& plan) {
  plan.name = std::string(utf8::first_chars(utf8::trim_space(plan.name), kMaxNameChars));
  plan.description = std::string(utf8::first_chars(utf8::trim_space(plan.description), kMaxDescriptionChars));
  // The id is checked as given, untrimmed, and before the triggers, because a bot event trigger
  // compares its sender with it.
  if (!valid_bot_id(plan.id)) return "The bot id may only use lowercase letters, digits, - and _ (at most 64).";
  if (plan.name.empty()) return "Give the bot a name.";
  if (plan.triggers.size() > kMaxTriggers)
    return "A bot can have at most " + std::to_string(kMaxTriggers) + " triggers.";
  for (Trigger& trigger : plan.triggers) {
    // The visitor passes a mutable reference to the overload for the trigger's type, so tidied
    // members stay in the plan. A new trigger type does not compile until it has an overload.
    auto problem = std::visit([&](auto& t) { return check_plan_trigger(t, plan); }, trigger);
    if (problem) return problem;
  }

  records::Permissions& permissions = plan.permissions;
  if (auto problem = normalize_plan_hosts(permissions.hosts)) return problem;
  permissions.telegram = normalize_name_list(permissions.telegram);
  permissions.mcp_tools = normalize_name_list(permissions.mcp_tools);
  if (auto problem = check_plan_limits(plan.limits)) return problem;

  // Both start empty for each validation and are handed to check_steps by name, so nothing carries
  // over from one plan to the next.
  std::set<std::string> seen;
  std::size_t counter = 0;
  if (auto problem = check_steps(plan, plan.steps, seen, counter)) return problem;

  // Only the form of each name is checked here; whether the vault holds a value for it is not
  // asked.
  for (const std::string& name : secret_names(plan))
    if (!vault::valid_secret_name(name))
      return "\"{{secret." + name + "}}\" is not a valid secret name. Use capitals, digits and _, for example API_KEY.";
  return std::nullopt;
}

}  // namespace tessivar::darovo::plan
