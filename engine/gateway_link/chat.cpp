/*
 * Answers one outside app's chat from the local model and writes the result to the request's
 * answer channel. run_chat first refuses what cannot run: no model, a model that is not local, one
 * gone from the catalog, or a runtime that will not start or load. It then waits for a GPU lease,
 * posts the rewritten body, and retries after load failures. At last it relays a head, the chunks
 * and an end, with a usage meter between the runtime and the channel. A refusal or failure sends
 * an error message in place of the end.
 */
#include "gateway_link/chat.hpp"

#include "active_model/fit.hpp"
#include "active_model/resolution.hpp"
#include "active_model/runtime_model.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "catalog/catalog.hpp"
#include "gpu/gpu.hpp"
#include "gpu_api/switch.hpp"
#include "json/value.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "road/answer_stream.hpp"
#include "road/rewrite.hpp"
#include "road/usage_guard.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/task.hpp"
#include "usage/meter.hpp"
#include "usage/request.hpp"
#include "v1_api/local_road.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessivar::gateway_link {

namespace asio = boost::asio;
using gateway::AnswerSender;
namespace answer = gateway::answer;

namespace {

constexpr std::string_view kPickFirst = "Pick a model in Tessivar Hub > Settings > Models first.";
constexpr std::string_view kLocalOnly =
    "Connected apps use the model on this computer. Switch Tessivar Hub > Settings > Models to a local model.";
constexpr std::string_view kGoneFromCatalog =
    "The model in use was removed from the Tessivar catalog. Pick another model in Tessivar Hub > Settings > Models.";
constexpr std::string_view kSetUpFirst = "Set up local models in Tessivar Hub first.";
constexpr std::string_view kNoReply = "The local model did not answer: ";
constexpr std::string_view kPhonePrefix = "phone:";

// What the app's chat is booked under.
struct Booking {
  std::string app;
  std::optional<std::string> label;
};

// Chats from a "phone:" client are booked together under "tavory" with no label. Any other client,
// say "notes", is booked as "app:notes" with the app's name as label.
Booking booking_for(const gateway::GatewayChatRequest& request) {
  if (request.client_id.starts_with(kPhonePrefix)) return {"tavory", std::nullopt};
  return {"app:" + request.client_id, request.app_name};
}

}  // namespace

void send_error(const AnswerSender& answer, std::string_view code, std::string_view message) {
  answer.send(answer::Error{std::string(code), std::string(message)});
}

gateway::ChatHook chat_hook(std::weak_ptr<api::AppState> state, asio::any_io_executor executor) {
  // run_chat takes its arguments by value, so the task owns its weak pointer and request and does
  // not depend on this lambda staying alive.
  return [state = std::move(state), executor = std::move(executor)](gateway::GatewayChatRequest request) {
    return runtime::spawn_abortable(executor, run_chat(state, std::move(request)), "gateway chat");
  };
}

asio::awaitable<void> run_chat(std::weak_ptr<api::AppState> weak, gateway::GatewayChatRequest request) {
  // The strong reference keeps the state alive across every await below. If the engine state is
  // already gone, the task ends without writing to the channel.
  std::shared_ptr<api::AppState> state = weak.lock();
  if (!state) co_return;
  const AnswerSender& out = *request.answer;

  auto target = active_model::active_target(*state->models, active_model::model_settings);
  if (std::holds_alternative<active_model::target::NoModel>(target)) co_return send_error(out, "llm_unavailable", kPickFirst);
  if (!std::holds_alternative<active_model::target::ActiveLocal>(target))
    co_return send_error(out, "llm_unavailable", kLocalOnly);
  // This check needs a name: when none is known it is passed over, and the load step below
  // decides.
  if (auto name = active_model::active_local_model(*state->models); name && !catalog::contains(*state->catalog, *name))
    co_return send_error(out, "not_in_catalog", kGoneFromCatalog);
  if (!ollama::is_installed()) co_return send_error(out, "llm_unavailable", kSetUpFirst);
  if (auto running = co_await ollama::ensure_running(*state->runtime); !running)
    co_return send_error(out, "llm_unavailable", running.error());
  if (auto loaded = co_await active_model::create_and_load(*state->models); !loaded)
    co_return send_error(out, "llm_unavailable", loaded.error());

  // Taken only after the checks and the load, so a refused chat never counts as a job. Both this
  // guard and the lease below are locals, so every way out of the coroutine gives them up.
  runtime::ActivityGuard job(state->lifecycle, runtime::ActivityGuard::Kind::Job);
  // Unlike the booking, the lease keeps the full client id for phones too: "phone:7" leases as
  // "app:phone:7".
  std::string lease_app = "app:" + request.client_id;
  gpu::LeaseDetails details;
  details.model = active_model::active_local_model(*state->models);
  if (details.model) {
    if (auto entry = catalog::model_entry(*state->catalog, *details.model)) details.model_name = entry->name;
  }
  gpu::LeaseGuard lease = gpu::enqueue(state->gpu, gpu::GpuKind::Llm, gpu::GpuPriority::Interactive, lease_app,
                                       request.app_name, std::move(details), false);
  // The order matters: wait for the grant, free the GPU for the switch, and only then post to the
  // runtime.
  std::optional<gpu::GpuKind> switched_from = co_await gpu::wait_granted(lease);
  co_await gpu_api::free_gpu_for_switch(*state, switched_from);

  nlohmann::json& body = request.body;
  road::rewrite_for_local(body, active_model::kActiveRuntimeModel, std::nullopt);
  bool strip_usage = usage::ask_stream_usage(body);
  std::uint64_t prompt_size = usage::prompt_size(body);
  // Written out once, after the rewrite and the usage change, so every retry below posts the same
  // bytes.
  std::string bytes = json::write_compact(body);

  auto reply = co_await v1_api::post_to_runtime("chat/completions", bytes);
  // Leaves with a reply to relay, or ends the task with an error. With a limit of 1, a first 5xx
  // may be recovered and posted again, but a second one breaks out and reaches the app with its
  // own status and body.
  for (int recoveries = 0;; ++recoveries) {
    if (!reply) co_return send_error(out, "llm_unavailable", std::string(kNoReply) + reply.error().message);
    if (reply->status < 500 || recoveries >= v1_api::kMaxRecoveries) break;
    // Reading the whole body uses up this reply, so from here it can only be reported as an error
    // or replaced by a new post. An unreadable body counts as empty text.
    std::string text = (co_await road::read_whole(*reply->body)).value_or(std::string());
    bool load_failed = active_model::is_load_failure(static_cast<std::uint16_t>(std::min(reply->status, 65535)), text);
    if (!load_failed || !co_await v1_api::recover_load_failure(*state)) co_return send_error(out, "llm_failed", text);
    if (auto loaded = co_await active_model::create_and_load(*state->models); !loaded)
      co_return send_error(out, "llm_unavailable", loaded.error());
    reply = co_await v1_api::post_to_runtime("chat/completions", bytes);
  }

  std::optional<std::string> type = road::visible_content_type(reply->headers);
  // Clamped before narrowing, so an out-of-range status cannot wrap: 65,536 becomes 65,535, not 0.
  auto status = static_cast<std::uint16_t>(std::clamp(reply->status, 0, 65535));
  std::optional<road::UsageGuard> usage;
  // Without a model name there is nothing to book under; usage stays empty and the pieces pass
  // through unmetered.
  if (auto model = active_model::active_local_model(*state->models)) {
    Booking booking = booking_for(request);
    usage.emplace(road::UsageRecord{
        .app = std::move(booking.app),
        .model = std::move(*model),
        .meter = usage::StreamMeter(type.value_or("application/json"), status, strip_usage, prompt_size),
        .source = road::source::Local{},
        .book = state->usage,
        .events = state->events,
        .label = std::move(booking.label),
    });
  }
  out.send(answer::Head{status, type});

  for (;;) {
    // An empty item is the normal end of the body; an item holding an error is a broken read,
    // which ends the answer with an error even after chunks were sent.
    auto item = co_await reply->body->next();
    if (!item) break;
    if (!*item) co_return send_error(out, "llm_failed", item->error().message);
    gpu::heartbeat(state->gpu, lease.id());
    std::string piece = usage ? usage->meter().feed(**item) : std::move(**item);
    // The meter may give back nothing for a piece, and then no chunk is sent. A failed send means
    // nobody takes the answer any more, so the task stops without an end message.
    if (!piece.empty() && !out.send(answer::Chunk{std::move(piece)})) co_return;
  }
  // Text the meter still holds must go out before the end message.
  if (usage) {
    if (std::string rest = usage->meter().finish(); !rest.empty()) out.send(answer::Chunk{std::move(rest)});
  }
  out.send(answer::End{});
}

}  // namespace tessivar::gateway_link
