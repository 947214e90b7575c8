// active_model/resolution: where one chat request runs (a local model, a
// custom endpoint or the hosted models).
#pragma once

#include "active_model/runtime_model.hpp"
#include "active_model/saved.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessivar::active_model {

class ModelState;

inline constexpr std::string_view kEndpointRemoved =
    "The endpoint model picked for this session was removed. Pick another model.";

namespace target {
struct Custom {
  std::optional<Choice> choice;
  CustomEndpoint endpoint;
  std::optional<std::string> key;
};
struct Local {
  std::optional<Choice> choice;
  std::string model;
  std::string runtime_model;
  std::optional<std::string> effort;
  ModelSettings settings;
};
struct Hosted {
  std::string id;
  std::optional<std::string> effort;
};
struct NotApproved {};
struct Unavailable {
  std::string message;
};
struct NoModel {};

struct ActiveLocal {
  std::string model;
  ModelSettings settings;
};
struct ActiveCustom {
  CustomEndpoint endpoint;
  std::optional<std::string> key;
};
}  // namespace target

using ModelTarget = std::variant<target::Custom, target::Local, target::Hosted, target::NotApproved,
                                 target::Unavailable, target::NoModel>;
using ActiveTarget = std::variant<target::ActiveLocal, target::ActiveCustom, target::NotApproved, target::NoModel>;

// The effective run settings of a local model (the context fitting gives
// them); passed in so resolution stays apart from the fitting.
using SettingsOf = std::function<ModelSettings(const ModelState&, const std::string& model)>;

ModelTarget resolve_request_model(const ModelState& state, std::string_view app, const std::optional<Choice>& choice,
                                  const std::optional<std::string>& effort, const SettingsOf& settings_of);
bool request_uses_custom(const ModelState& state, std::string_view app, const std::optional<Choice>& choice);
ActiveTarget active_target(const ModelState& state, const SettingsOf& settings_of);

}  // namespace tessivar::active_model
