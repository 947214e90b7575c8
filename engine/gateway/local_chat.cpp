/*
 * Answers a connected app's chat request with the model running on this computer. local_chat first
 * settles which model is active and whether it can run, and returns a refusal at the first check
 * that fails. It then rewrites the JSON body in place, measures it, and hands a serialized copy
 * with its booking data to road::local_forward. The result becomes a ChatHead, or an error through
 * failure_answer. An empty optional means the app left, so there is nobody to answer.
 */
#include "gateway/chat.hpp"

#include "active_model/fit.hpp"
#include "active_model/resolution.hpp"
#include "active_model/runtime_model.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "catalog/catalog.hpp"
#include "json/value.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "road/local.hpp"
#include "road/rewrite.hpp"
#include "usage/request.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace tessivar::gateway {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPickFirst = "Pick a model in Tessivar Hub > Settings > Models first.";
constexpr std::string_view kLocalOnly =
    "Connected apps use the model on this computer. Switch Tessivar Hub > Settings > Models to a local model.";
constexpr std::string_view kGoneFromCatalog =
    "The model in use was removed from the Tessivar catalog. Pick another model in Tessivar Hub > Settings > Models.";
constexpr std::string_view kSetUpFirst = "Set up local models in Tessivar Hub first.";
constexpr std::string_view kNoReply = "The local model did not answer: ";
constexpr std::string_view kPhonePrefix = "phone:";

ChatOutcome refusal(std::string_view code, std::string message) {
  return Err(Failure{FailureKind::unavailable, std::string(code), std::move(message)});
}
// A refusal that holds until the user changes the settings: the clients
// that retry 5xx answers would send it again for nothing.
ChatOutcome settled_refusal(std::string_view code, std::string_view message) {
  return Err(Failure{FailureKind::conflict, std::string(code), std::string(message)});
}

// What the app's chat is booked under: the phone's chats under its own app.
road::RequestTags booking_for(const GatewayChatRequest& request) {
  // For example, client id "phone:7" is booked under "tavory" with no label, while "notes" is
  // booked under "app:notes" with the app's name as label.
  if (request.client_id.starts_with(kPhonePrefix)) return {.app = "tavory"};
  return {.app = "app:" + request.client_id, .label = request.app_name};
}

// The road's failure as the app's error; none when the app left.
std::optional<ChatOutcome> failure_answer(road::LocalFailure failure) {
  switch (failure.kind) {
    case road::LocalFailure::Kind::kLeft: return std::nullopt;
    case road::LocalFailure::Kind::kUnprepared: return refusal("llm_unavailable", std::move(failure.text));
    case road::LocalFailure::Kind::kUnreachable:
      return refusal("llm_unavailable", std::string(kNoReply) + failure.text);
    case road::LocalFailure::Kind::kFailed: break;
  }
  return refusal("llm_failed", std::move(failure.text));
}

}  // namespace

asio::awaitable<std::optional<ChatOutcome>> local_chat(api::AppState& state, GatewayChatRequest request) {
  auto target = active_model::active_target(*state.models, active_model::model_settings);
  if (std::holds_alternative<active_model::target::NoModel>(target))
    co_return settled_refusal("llm_unavailable", kPickFirst);
  auto* active = std::get_if<active_model::target::ActiveLocal>(&target);
  if (active == nullptr) co_return settled_refusal("llm_unavailable", kLocalOnly);
  if (!catalog::contains(*state.catalog, active->model)) co_return settled_refusal("not_in_catalog", kGoneFromCatalog);
  if (!ollama::is_installed()) co_return settled_refusal("llm_unavailable", kSetUpFirst);
  // Comes after the settled checks, so the runtime is not asked for when the settings already rule
  // the request out. A failure here may pass, hence refusal and not settled_refusal.
  if (auto running = co_await ollama::ensure_running(*state.runtime); !running)
    co_return refusal("llm_unavailable", std::move(running).error().message);

  // Refers into the request parameter, which was taken by value and so lives in the coroutine
  // frame across the co_awaits.
  nlohmann::json& body = request.body;
  road::rewrite_for_local(body, active_model::kActiveRuntimeModel, std::nullopt);
  bool strip_usage = usage::ask_stream_usage(body);
  std::uint64_t prompt_size = usage::prompt_size(body);

  // The gpu tag keeps the raw client id even for a phone: "phone:7" gives "app:phone:7" here but
  // "tavory" in the booking. The body is serialized at this point, so later edits to it would not
  // reach the model.
  road::LocalAsk ask{
      .path = "chat/completions",
      .body = json::write_compact(body),
      .target = active_model::target::Local{.model = active->model,
                                            .runtime_model = std::string(active_model::kActiveRuntimeModel),
                                            .settings = active->settings},
      .gpu = {.app = "app:" + request.client_id, .label = request.app_name},
      .booking = road::LocalBooking{booking_for(request), active->model, strip_usage, prompt_size},
  };
  auto answer = co_await road::local_forward(state, std::move(ask));
  if (!answer) co_return failure_answer(std::move(answer).error());
  // The clamp keeps the narrowing to 16 bits from wrapping: 70000 becomes 65535 and -1 becomes 0,
  // where a bare cast would give 4464 and 65535.
  co_return ChatHead{static_cast<std::uint16_t>(std::clamp(answer->status, 0, 65535)),
                     road::visible_content_type(answer->headers), std::move(answer->body)};
}

}  // namespace tessivar::gateway
