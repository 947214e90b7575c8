/*
 * Turns a refusal into the reply an app gets, and for tagged requests announces it as an event
 * first. The reply builder also works alone, for callers that want no event.
 */
#include "hosted_api/refusal.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "json/members.hpp"

#include <utility>

namespace tessivar::hosted_api {

api::Reply refusal_reply(const HostedRefusal& refusal) {
  api::Reply reply = api::json_reply(nlohmann::json{{"error", refusal.error}}, refusal.status);
  const std::string* code = json::string_member(refusal.error, "code");
  const std::string* message = json::string_member(refusal.error, "message");
  // An error object of the service's own that says less stays a body only.
  if (code != nullptr && message != nullptr)
    reply.failure = std::make_shared<const Failure>(Failure{api::failure_kind(refusal.status), *code, *message});
  return reply;
}

api::Reply refuse(api::AppState& state, const RefusalTags& tags, const HostedRefusal& refusal) {
  // An absent label differs from the quiet one, so unlabelled requests do publish.
  if (tags.label != kQuietLabel) {
    // An absent run or task is written as null, so the event has the same members each time.
    auto opt = [](const std::optional<std::string_view>& v) {
      return v ? nlohmann::json(std::string(*v)) : nlohmann::json(nullptr);
    };
    // A missing code or message becomes null here; the error must be an object, as value throws on
    // other types.
    nlohmann::json error{{"code", refusal.error.value("code", nlohmann::json())},
                         {"message", refusal.error.value("message", nlohmann::json())}};
    runtime::publish(state.events, "hosted.refused",
                     {{"app", std::string(tags.app)},
                      {"run", opt(tags.run)},
                      {"task", opt(tags.task)},
                      {"model", std::string(tags.model)},
                      {"status", refusal.status},
                      {"error", std::move(error)}});
  }
  return refusal_reply(refusal);
}

}  // namespace tessivar::hosted_api
