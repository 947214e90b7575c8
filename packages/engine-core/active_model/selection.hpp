// active_model/selection: how the user and the apps pick models: the choice
// texts and effort words, the model-name rule, the active local model, the
// model source, each app's default and the expert settings.
#pragma once

#include "active_model/saved.hpp"
#include "base/result.hpp"
#include "ollama/model_names.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::active_model {

class ModelState;

using records::format_choice;
using records::parse_choice;
using records::parse_effort;
using ollama::same_model_name;

// The expert route's body; an absent member leaves its setting unchanged.
struct ExpertPatch {
  std::optional<std::string> choice;
  std::optional<std::string> effort;
  std::optional<bool> enabled;
  std::optional<std::uint32_t> max_calls;
  std::optional<double> max_credits;
  std::optional<bool> offered;
};

Status<std::string> set_active_local(ModelState& state, const std::optional<std::string>& name,
                                     const std::vector<std::string>& installed);
Status<std::string> set_source(ModelState& state, bool custom);
Status<std::string> set_app_default(ModelState& state, std::string_view app, const std::optional<Choice>& choice,
                                    const std::optional<std::string>& effort);
Result<ExpertSettings, std::string> patch_expert(ModelState& state, const ExpertPatch& patch);
Result<ExpertSettings, std::string> merge_expert_patch(const ExpertSettings& current, const ExpertPatch& patch,
                                                       const std::vector<std::string>& endpoint_ids);
void forget_deleted_model(ModelState& state, std::string_view name);

}  // namespace tessivar::active_model
