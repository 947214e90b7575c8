// records/model_choice: which model serves a request and how it is tuned.
// Owns the tagged `Choice` with its one-line text form, the effort words,
// the per-app default, per-model settings, the expert settings, the model
// source and protocol words, the context-cache layout, and the three reply
// values built from them.
#pragma once

#include "base/result.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessivar::records {

// The three variants of a model choice, tagged by `kind`.
struct ChoiceLocal {
  std::string model;
  bool operator==(const ChoiceLocal&) const = default;
};
struct ChoiceCustom {
  std::string id;
  bool operator==(const ChoiceCustom&) const = default;
};
struct ChoiceTessivar {
  std::string id;
  bool operator==(const ChoiceTessivar&) const = default;
};
using Choice = std::variant<ChoiceLocal, ChoiceCustom, ChoiceTessivar>;

// "local:<model>", "custom:<id>" or "tessivar:<id>"; nothing when the text
// breaks a rule (callers report their own message).
std::optional<Choice> parse_choice(std::string_view text);
std::string format_choice(const Choice& choice);

// The effort words; records keep an effort as free text and the words are
// enforced only where an effort is set.
inline constexpr std::string_view kEffortWords[] = {"off", "low", "medium", "high", "xhigh", "max"};

// Nothing for no text, blank text or "default"; else one of the words, or
// the message naming the trimmed input.
Result<std::optional<std::string>, std::string> parse_effort(std::optional<std::string_view> text);

struct AppChoice {
  Choice choice;
  std::optional<std::string> effort;  // left out when absent
  bool operator==(const AppChoice&) const = default;
};

struct ModelSettings {
  std::uint32_t context_length = 0;
  bool thinking = false;
  bool no_draft = false;    // written only when true
  bool over_limit = false;  // written only when true
  std::optional<std::uint32_t> reverted_from;
  bool operator==(const ModelSettings&) const = default;
};

struct ExpertSettings {
  bool enabled = false;
  Choice choice = ChoiceTessivar{"claude-haiku-5-5"};
  std::optional<std::string> effort;  // left out when absent
  std::uint32_t max_calls = 6;
  double max_credits = 10.0;
  bool offered = false;
  bool operator==(const ExpertSettings&) const = default;
};

ExpertSettings default_expert();

enum class ModelSource { Local, Custom };
enum class Protocol { OpenAi, Anthropic };

struct KvLayout {
  std::uint64_t full_per_token = 0;
  std::uint64_t swa_per_token = 0;
  std::uint64_t swa_cells = 0;
  bool operator==(const KvLayout&) const = default;
};

// The whole reply of GET and PUT /engine/v1/llm/expert.
nlohmann::json expert_value(const ExpertSettings& expert);
// The `appDefaults` object of the LLM status and the choices reply.
nlohmann::json app_defaults_value(const std::map<std::string, AppChoice>& defaults);
// Adds `choice` with the choice's value to an object being built.
void put_choice_entry(nlohmann::json& object, const Choice& choice);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const ChoiceLocal*) {
  return json::record<ChoiceLocal>("Choice::Local", json::field("model", &ChoiceLocal::model));
}
constexpr auto json_shape(const ChoiceCustom*) {
  return json::record<ChoiceCustom>("Choice::Custom", json::field("id", &ChoiceCustom::id));
}
constexpr auto json_shape(const ChoiceTessivar*) {
  return json::record<ChoiceTessivar>("Choice::Tessivar", json::field("id", &ChoiceTessivar::id));
}
constexpr auto json_shape(const Choice*) {
  return json::tagged<Choice>("Choice", "kind", json::variant<ChoiceLocal>("local", "Local"),
                              json::variant<ChoiceCustom>("custom", "Custom"),
                              json::variant<ChoiceTessivar>("tessivar", "Tessivar"));
}
constexpr auto json_shape(const AppChoice*) {
  return json::record<AppChoice>("AppChoice", json::field("choice", &AppChoice::choice),
                                 json::field("effort", &AppChoice::effort, json::has_default | json::omit_absent));
}
constexpr auto json_shape(const ModelSettings*) {
  return json::record<ModelSettings>(
      "ModelSettings", json::field("contextLength", &ModelSettings::context_length),
      json::field("thinking", &ModelSettings::thinking),
      json::field("noDraft", &ModelSettings::no_draft, json::has_default | json::omit_default),
      json::field("overLimit", &ModelSettings::over_limit, json::has_default | json::omit_default),
      json::field("revertedFrom", &ModelSettings::reverted_from, json::has_default | json::omit_absent));
}
constexpr auto json_shape(const ExpertSettings*) {
  return json::record<ExpertSettings>(
      "ExpertSettings", json::field("enabled", &ExpertSettings::enabled, json::has_default),
      json::field("choice", &ExpertSettings::choice, json::has_default),
      json::field("effort", &ExpertSettings::effort, json::has_default | json::omit_absent),
      json::field("maxCalls", &ExpertSettings::max_calls, json::has_default),
      json::field("maxCredits", &ExpertSettings::max_credits, json::has_default),
      json::field("offered", &ExpertSettings::offered, json::has_default));
}
constexpr auto json_shape(const ModelSource*) { return json::words<ModelSource>("local", "custom"); }
constexpr auto json_shape(const Protocol*) { return json::words<Protocol>("openai", "anthropic"); }
constexpr auto json_shape(const KvLayout*) {
  return json::record<KvLayout>("KvLayout", json::field("fullPerToken", &KvLayout::full_per_token),
                                json::field("swaPerToken", &KvLayout::swa_per_token),
                                json::field("swaCells", &KvLayout::swa_cells));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::ChoiceLocal);
TESSIVAR_JSON_DECLARE(tessivar::records::ChoiceCustom);
TESSIVAR_JSON_DECLARE(tessivar::records::ChoiceTessivar);
TESSIVAR_JSON_DECLARE(tessivar::records::Choice);
TESSIVAR_JSON_DECLARE(tessivar::records::AppChoice);
TESSIVAR_JSON_DECLARE(tessivar::records::ModelSettings);
TESSIVAR_JSON_DECLARE(tessivar::records::ExpertSettings);
TESSIVAR_JSON_DECLARE(tessivar::records::ModelSource);
TESSIVAR_JSON_DECLARE(tessivar::records::Protocol);
TESSIVAR_JSON_DECLARE(tessivar::records::KvLayout);
