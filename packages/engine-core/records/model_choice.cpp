#include "records/model_choice.hpp"

#include "json/record.hpp"
#include <algorithm>
#include <cstdint>

namespace tessivar::records {
namespace {

// Decodes the code point that starts at `i` (well-formed UTF-8 assumed; a
// stray byte counts as one unit and is never white space).
std::uint32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  len = n;
  if (n == 1) return b;
  std::uint32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Unicode White_Space.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(code_point_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len = 1;
    bool space = is_white_space(code_point_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

bool is_hosted_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Whole trimmed choice texts may be at most this long, so a model name or
// endpoint id fits the headers and notes that carry it.
constexpr std::size_t kMaxLocalText = 206;
constexpr std::size_t kMaxCustomText = 71;
constexpr std::size_t kMaxHostedId = 120;

}  // namespace

std::optional<Choice> parse_choice(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() <= 5) return std::nullopt;
  if (t.starts_with("local:")) {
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
    if (!std::all_of(id.begin(), id.end(), is_hosted_id_char)) return std::nullopt;
    return ChoiceTessivar{std::string(id)};
  }
  return std::nullopt;
}

std::string format_choice(const Choice& choice) {
  if (auto* local = std::get_if<ChoiceLocal>(&choice)) return "local:" + local->model;
  if (auto* custom = std::get_if<ChoiceCustom>(&choice)) return "custom:" + custom->id;
  return "tessivar:" + std::get<ChoiceTessivar>(choice).id;
}

Result<std::optional<std::string>, std::string> parse_effort(std::optional<std::string_view> text) {
  if (!text) return std::optional<std::string>();
  std::string_view t = trim(*text);
  if (t.empty() || t == "default") return std::optional<std::string>();
  for (std::string_view word : kEffortWords)
    if (t == word) return std::optional<std::string>(std::string(word));
  return Err("Unknown effort: " + std::string(t) + ". Use off, low, medium, high, xhigh or max.");
}

ExpertSettings default_expert() { return ExpertSettings{}; }

nlohmann::json expert_value(const ExpertSettings& expert) { return json::to_value(expert); }

nlohmann::json app_defaults_value(const std::map<std::string, AppChoice>& defaults) { return json::to_value(defaults); }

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
