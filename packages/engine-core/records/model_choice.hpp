// records/model_choice: which model serves a request and how it is tuned.
// Owns the tagged `Choice` with its one-line text form, the effort words,
// the per-app default, per-model settings, the expert settings, the model
// source and protocol words, the context-cache layout, and the three reply
// values built from them.
#pragma once

#include "result.hpp"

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

}  // namespace tessivar::records
