/*
 * Edits a request's JSON body in place for the road it takes. In both directions the app's own
 * model and reasoning effort give way to the values passed in.
 */
#include "road/rewrite.hpp"

#include "active_model/saved.hpp"

namespace tessivar::road {

void rewrite_for_local(nlohmann::json& body, std::string_view model, const std::optional<std::string>& effort) {
  if (!body.is_object()) return;
  body["model"] = std::string(model);
  bool thinking_off = false;
  if (auto it = body.find("chat_template_kwargs"); it != body.end()) {
    if (it->is_object()) {
      auto flag = it->find("enable_thinking");
      // Only a JSON boolean false turns thinking off; the string "false" or a missing flag leaves
      // the effort in force.
      thinking_off = flag != it->end() && flag->is_boolean() && !flag->get<bool>();
    }
    // Erased only after the flag was read, since this invalidates the iterator.
    body.erase(it);
  }
  std::string sent = "none";
  if (effort && *effort != "off" && !thinking_off) sent = *effort == "max" || *effort == "xhigh" ? "high" : *effort;
  body["reasoning_effort"] = sent;
}

void rewrite_for_remote(nlohmann::json& body, std::string_view model, std::optional<std::string_view> effort) {
  if (!body.is_object()) return;
  body["model"] = std::string(model);
  body.erase("chat_template_kwargs");
  body.erase("reasoning_effort");
  if (effort) body["reasoning_effort"] = std::string(*effort);
}

void rewrite_for_endpoint(nlohmann::json& body, const active_model::CustomEndpoint& endpoint) {
  // A Messages endpoint's effort goes into its own request conversion.
  std::optional<std::string_view> effort;
  // The view borrows the endpoint's string; rewrite_for_remote copies it into the body before
  // returning.
  if (endpoint.effort && endpoint.protocol == active_model::Protocol::OpenAi) effort = *endpoint.effort;
  rewrite_for_remote(body, endpoint.model, effort);
}

}  // namespace tessivar::road
