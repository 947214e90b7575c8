/*
 * Converts model choices between their one-line text and the tagged variant, checks effort words
 * and builds JSON reply values. parse_choice trims the text, picks the variant by prefix and then
 * applies that variant's own limits; format_choice puts the same prefix back, so its output is the
 * trimmed form.
 */
#include "records/model_choice.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <cstdint>

namespace tessivar::records {
namespace {

// Choice and effort texts come from JSON strings, so they are well-formed
// UTF-8; Unicode white space is trimmed from both ends.
std::string_view trim(std::string_view s) { return utf8::trim_space(s); }

bool is_hosted_id_char(char c) { return ascii::is_alnum_or(c, "-._"); }

// Whole trimmed choice texts may be at most this long, so a model name or
// endpoint id fits the headers and notes that carry it.
constexpr std::size_t kMaxLocalText = 206;
// Includes the 7 bytes of "custom:", which leaves at most 64 for the id.
constexpr std::size_t kMaxCustomText = 71;
// Counts the id alone, unlike the two limits above, so the whole text may reach 129 bytes.
constexpr std::size_t kMaxHostedId = 120;

}  // namespace

std::optional<Choice> parse_choice(std::string_view text) {
  std::string_view t = trim(text);
  // The shortest prefix, "local:", already has 6 bytes, so nothing this short can match.
  if (t.size() <= 5) return std::nullopt;
  if (t.starts_with("local:")) {
    // The second trim accepts "local: x" as model "x". Spaces after the prefix still count towards
    // the limit, which is tested on t.
    std::string_view model = trim(t.substr(6));
    if (t.size() > kMaxLocalText || model.empty()) return std::nullopt;
    return ChoiceLocal{std::string(model)};
  }
  if (t.starts_with("custom:")) {
    std::string_view id = trim(t.substr(7));
    if (t.size() > kMaxCustomText || id.empty()) return std::nullopt;
    return ChoiceCustom{std::string(id)};
  }
  if (t.starts_with("tessivar:")) {
    std::string_view id = trim(t.substr(9));
    if (id.empty() || id.size() > kMaxHostedId) return std::nullopt;
    // Runs after the inner trim, so a space inside the id is refused while one around it is not.
    if (!std::all_of(id.begin(), id.end(), is_hosted_id_char)) return std::nullopt;
    return ChoiceTessivar{std::string(id)};
  }
  return std::nullopt;
}

std::string format_choice(const Choice& choice) {
  if (auto* local = std::get_if<ChoiceLocal>(&choice)) return "local:" + local->model;
  if (auto* custom = std::get_if<ChoiceCustom>(&choice)) return "custom:" + custom->id;
  // The last alternative left; std::get would throw if the variant held neither this nor the two
  // above.
  return "tessivar:" + std::get<ChoiceTessivar>(choice).id;
}

Result<std::optional<std::string>, std::string> parse_effort(std::optional<std::string_view> text) {
  if (!text) return std::optional<std::string>();
  std::string_view t = trim(*text);
  // Blank and "default" succeed with no effort, which callers must keep apart from the error
  // below.
  if (t.empty() || t == "default") return std::optional<std::string>();
  // Comparison is case-sensitive: " high " passes after trimming, "High" is an error.
  for (std::string_view word : kEffortWords)
    if (t == word) return std::optional<std::string>(std::string(word));
  return Err("Unknown effort: " + std::string(t) + ". Use off, low, medium, high, xhigh or max.");
}

ExpertSettings default_expert() { return ExpertSettings{}; }

nlohmann::json expert_value(const ExpertSettings& expert) { return json::to_value(expert); }

nlohmann::json app_defaults_value(const std::map<std::string, AppChoice>& defaults) { return json::to_value(defaults); }

// Replaces an existing "choice" entry and leaves the object's other keys alone.
void put_choice_entry(nlohmann::json& object, const Choice& choice) { object["choice"] = json::to_value(choice); }

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::ChoiceLocal);
TESSIVAR_JSON_DEFINE(tessivar::records::ChoiceCustom);
TESSIVAR_JSON_DEFINE(tessivar::records::ChoiceTessivar);
TESSIVAR_JSON_DEFINE(tessivar::records::Choice);
TESSIVAR_JSON_DEFINE(tessivar::records::AppChoice);
TESSIVAR_JSON_DEFINE(tessivar::records::ModelSettings);
TESSIVAR_JSON_DEFINE(tessivar::records::ExpertSettings);
TESSIVAR_JSON_DEFINE(tessivar::records::ModelSource);
TESSIVAR_JSON_DEFINE(tessivar::records::Protocol);
TESSIVAR_JSON_DEFINE(tessivar::records::KvLayout);
