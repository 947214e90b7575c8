/*
 * Turns a bot id into the places of its plan files, reads and writes plans there, and gathers the
 * names that a plan's steps refer to. The version listing goes through the same read as a single
 * plan, so a file that fails to parse is passed over instead of failing the list. The secret
 * search works on the JSON form of the steps, not on their typed members.
 */
#include "darovo/plan.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "darovo/record_file.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>

namespace tessivar::darovo::plan {

Path plan_file(const Path& root, std::string_view bot_id) { return root / "bots" / bot_id / "plan.json"; }

Path versions_folder(const Path& root, std::string_view bot_id) { return root / "bots" / bot_id / "versions"; }

Path version_file(const Path& root, std::string_view bot_id, std::uint32_t version) {
  return versions_folder(root, bot_id) / (std::to_string(version) + ".json");
}

std::optional<records::FlightPlan> read(const Path& file) { return read_record_file<records::FlightPlan>(file); }

std::optional<records::Trigger> read_trigger(const nlohmann::json& value) {
  auto trigger = json::read_value<records::Trigger>(value);
  if (!trigger) return std::nullopt;
  return std::move(*trigger);
}

Status<std::string> write(const Path& file, const records::FlightPlan& plan) {
  return write_record_file(file, json::write_pretty(plan));
}

// The nested lists sit in step.other as raw JSON and are parsed again on each call, so the result
// holds copies: changing one leaves the plan as it was.
std::vector<records::Step> nested_steps(const records::Step& step) {
  static constexpr std::array<std::string_view, 3> kMembers = {"then", "else", "steps"};
  std::vector<records::Step> found;
  for (std::string_view member : kMembers) {
    auto it = step.other.find(std::string(member));
    if (it == step.other.end() || !it->second.is_array()) continue;
    for (const nlohmann::json& element : it->second) {
      auto nested = json::read_value<records::Step>(element);
      if (nested) found.push_back(std::move(*nested));
    }
  }
  return found;
}

std::vector<PlanVersion> version_entries(const Path& folder) {
  auto entries = platform::list_dir(folder);
  if (!entries) return {};
  std::vector<PlanVersion> versions;
  for (const platform::DirEntry& entry : *entries) {
    auto saved = read(folder / entry.name);
    // The number comes from inside the file, not from its name: a copy of 3.json named old.json
    // adds a second entry for version 3.
    if (saved) versions.push_back(PlanVersion{saved->name, saved->updated_at, saved->version});
  }
  return versions;
}

// The form admits no dot or separator, so an id that passes is a single folder name in the paths
// above.
bool valid_bot_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return ascii::is_lower_digit_or(c, "-_"); });
}

std::vector<std::string> normalize_name_list(const std::vector<std::string>& names) {
  // The set does both the sorting and the removal of repeats: " B", "A", "B " and " " become "A"
  // and "B".
  std::set<std::string> kept;
  for (const std::string& name : names) {
    std::string_view trimmed = utf8::trim_space(name);
    if (!trimmed.empty()) kept.emplace(trimmed);
  }
  return {kept.begin(), kept.end()};
}

namespace {

constexpr std::string_view kSecretPrefix = "secret.";

// The search for "}}" starts right after "{{", so in "{{x {{secret.A}}" the
// inner text is "x {{secret.A" and names nothing.
void scan_placeholders(std::string_view text, std::set<std::string>& names) {
  std::size_t from = 0;
  for (;;) {
    std::size_t open = text.find("{{", from);
    if (open == std::string_view::npos) return;
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return;
    std::string_view inner = utf8::trim_space(text.substr(open + 2, close - open - 2));
    // Trimmed twice, around the whole text and again after the prefix, so "{{ secret. B }}" gives
    // "B". "{{secret.}}" gives an empty name, which is kept.
    if (inner.starts_with(kSecretPrefix)) names.emplace(utf8::trim_space(inner.substr(kSecretPrefix.size())));
    from = close + 2;
  }
}

void scan_secret_names(const nlohmann::json& value, std::set<std::string>& names) {
  if (value.is_string()) return scan_placeholders(value.get_ref<const std::string&>(), names);
  if (!value.is_array() && !value.is_object()) return;
  // Iterating a JSON object yields its values without the keys, which is why member names are not
  // searched.
  for (const nlohmann::json& inner : value) scan_secret_names(inner, names);
}

}  // namespace

std::set<std::string> secret_names(const records::FlightPlan& plan) {
  std::set<std::string> names;
  // Nested steps are reached as plain JSON inside their parent, without nested_steps. Triggers and
  // the plan's other texts are not searched.
  for (const records::Step& step : plan.steps) scan_secret_names(json::to_value(step), names);
  return names;
}

}  // namespace tessivar::darovo::plan
