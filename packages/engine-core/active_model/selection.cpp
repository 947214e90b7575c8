/*
 * Checks and applies the choices of model, source, app default and expert settings. Each function
 * that alters the state opens a Change, edits its copy of the record and commits; an early return
 * drops the copy, so a refused request leaves both memory and llm.json as they were. Edits that
 * involve the endpoint list are normalised before the commit. When the active local model changes,
 * the verified names are cleared after the commit, so that the runtime model is prepared again.
 */
#include "active_model/selection.hpp"

#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/state.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cmath>

namespace tessivar::active_model {
namespace {

// Counted in bytes after trimming, so an id with multi-byte characters reaches the limit with
// fewer than 80 characters.
constexpr std::size_t kMaxAppIdBytes = 80;
constexpr std::string_view kEndpointModelGone = "This saved endpoint model no longer exists. Reload the list.";

}  // namespace

// An absent `name` skips the lookup and clears the active model.
Status<std::string> set_active_local(ModelState& state, const std::optional<std::string>& name,
                                     const std::vector<std::string>& installed) {
  std::optional<std::string> active;
  if (name) {
    auto it = std::find_if(installed.begin(), installed.end(),
                           [&](const std::string& n) { return same_model_name(n, *name); });
    if (it == installed.end()) return Err(std::string("This model is not on this computer. Download it first."));
    // The installed spelling is stored, not the caller's, because same_model_name may accept names
    // that are not identical.
    active = *it;
  }
  Change change(state);
  change.record().active = std::move(active);
  change.commit();
  // Must follow the commit. Cleared earlier, a preparation could note the new generation, still
  // read the old model and mark the runtime model ready for it.
  clear_verified_local(state);
  return Ok{};
}

// Only the switch to custom has conditions: approved access, an active endpoint that exists, and
// an approved origin for its address. Going back to local always succeeds.
Status<std::string> set_source(ModelState& state, bool custom) {
  Change change(state);
  Saved& saved = change.record();
  if (custom) {
    if (saved.custom_access != "approved") return Err(std::string(kNeedAccess));
    const CustomEndpoint* active = saved.active_custom ? find_endpoint(saved, *saved.active_custom) : nullptr;
    if (active == nullptr) return Err(std::string("Set up the custom endpoint first."));
    if (!origin_approved_in(saved, active->base_url)) return Err(std::string(kNotApproved));
  }
  saved.source = custom ? ModelSource::Custom : ModelSource::Local;
  normalize(saved);
  change.commit();
  return Ok{};
}

// An absent `choice` removes the app's default, and `effort` is then not even parsed. Removing a
// default that was never set still succeeds and saves.
Status<std::string> set_app_default(ModelState& state, std::string_view app, const std::optional<Choice>& choice,
                                    const std::optional<std::string>& effort) {
  std::string key(utf8::trim_space(app));
  if (key.empty() || key.size() > kMaxAppIdBytes) return Err(std::string("Unknown app."));
  Change change(state);
  Saved& saved = change.record();
  std::optional<std::string> word;
  if (choice) {
    // The endpoint is looked up in the Change's own copy, so no other change can remove it between
    // this check and the commit.
    if (auto* custom = std::get_if<records::ChoiceCustom>(&*choice); custom && !find_endpoint(saved, custom->id))
      return Err(std::string(kEndpointModelGone));
    auto parsed = parse_effort(effort);
    if (!parsed) return Err(std::move(parsed).error());
    // The parsed word is stored, never the caller's untrimmed text.
    word = std::move(*parsed);
  }
  if (choice) {
    saved.app_defaults[key] = AppChoice{*choice, std::move(word)};
  } else {
    saved.app_defaults.erase(key);
  }
  normalize(saved);
  change.commit();
  return Ok{};
}

// Works on values alone and touches no state. The patch goes into a copy, so an error in a later
// member discards the earlier ones too: a valid effort with max_calls 51 changes nothing.
Result<ExpertSettings, std::string> merge_expert_patch(const ExpertSettings& current, const ExpertPatch& patch,
                                                       const std::vector<std::string>& endpoint_ids) {
  ExpertSettings merged = current;
  if (patch.choice) {
    auto choice = parse_choice(*patch.choice);
    if (!choice) return Err(std::string("Unknown model choice. Use tessivar:<id> or custom:<id>."));
    if (std::holds_alternative<records::ChoiceLocal>(*choice))
      return Err(std::string(
          "A model on this computer cannot be the expert. Pick a Tessivar Models model or your own endpoint."));
    if (auto* custom = std::get_if<records::ChoiceCustom>(&*choice);
        custom && std::find(endpoint_ids.begin(), endpoint_ids.end(), custom->id) == endpoint_ids.end())
      return Err(std::string(kEndpointModelGone));
    merged.choice = std::move(*choice);
  }
  if (patch.effort) {
    auto effort = parse_effort(*patch.effort);
    if (!effort) return Err(std::move(effort).error());
    merged.effort = std::move(*effort);
  }
  if (patch.max_calls) {
    if (*patch.max_calls < 1 || *patch.max_calls > 50)
      return Err(std::string("Calls per run must be between 1 and 50."));
    merged.max_calls = *patch.max_calls;
  }
  if (patch.max_credits) {
    double c = *patch.max_credits;
    // NaN compares false with both limits and would pass the range test alone, hence the isfinite
    // check.
    if (!std::isfinite(c) || c < 0.5 || c > 500)
      return Err(std::string("Credits per run must be between 0.5 and 500."));
    merged.max_credits = c;
  }
  if (patch.enabled) merged.enabled = *patch.enabled;
  if (patch.offered) merged.offered = *patch.offered;
  return merged;
}

Result<ExpertSettings, std::string> patch_expert(ModelState& state, const ExpertPatch& patch) {
  Change change(state);
  Saved& saved = change.record();
  // Collected after the Change has taken its lock, so the ids checked are those of the record
  // being committed.
  std::vector<std::string> ids;
  for (const CustomEndpoint& e : saved.customs) ids.push_back(e.id);
  auto merged = merge_expert_patch(saved.expert, patch, ids);
  if (!merged) return merged;
  saved.expert = *merged;
  normalize(saved);
  change.commit();
  return merged;
}

// Does nothing, not even a save, unless the deleted model is the active one. The comparison runs
// under the change lock, so a model chosen meanwhile is not cleared by mistake.
void forget_deleted_model(ModelState& state, std::string_view name) {
  Change change(state);
  Saved& saved = change.record();
  if (!saved.active || !same_model_name(*saved.active, name)) return;
  saved.active.reset();
  change.commit();
  clear_verified_local(state);
}

}  // namespace tessivar::active_model
