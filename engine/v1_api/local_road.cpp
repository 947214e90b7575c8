/*
 * Turns one request into a LocalAsk for the road and wraps the outcome as a reply. With a target,
 * the model is checked, the note is run and the body is rewritten, in that order; without one, the
 * body is only checked against the catalog and goes on byte for byte. A step that refuses hands
 * back a ready error reply, which ends the coroutine before road::local_forward is reached. A
 * failure of the road becomes a finished reply, a success one whose body is still a stream.
 */
#include "v1_api/local_road.hpp"

#include "active_model/runtime_model.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "catalog/catalog.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "ollama/models.hpp"
#include "ollama/ollama.hpp"
#include "road/local.hpp"
#include "road/rewrite.hpp"
#include "usage/request.hpp"
#include "v1_api/v1_api.hpp"

#include <utility>

namespace tessivar::v1_api {

namespace asio = boost::asio;
using active_model::target::Local;

namespace {

constexpr std::string_view kRemovedFromCatalog =
    "The model in use was removed from the Tessivar catalog. Pick another model in Tessivar Hub > Settings > Models.";
constexpr std::string_view kPickedNotInCatalog =
    "The model picked for this session is not in the Tessivar catalog. Pick another one.";
constexpr std::string_view kNotOnComputer =
    "The model picked for this session is not on this computer. Download it in Tessivar Hub > Settings > Models or "
    "pick another one.";
constexpr std::string_view kNotJson = "The body must be JSON.";
constexpr std::string_view kCatalogOnly = "Only models from the Tessivar catalog can be used.";

// In the catalog and on this computer. The active model counts as present:
// choosing it checked that; a picked one must be installed or made already.
asio::awaitable<std::optional<api::ErrorReply>> check_model(api::AppState& state, const Local& target) {
  // A target without a choice is the active model. The flag decides between the 403 and the 409
  // below, and spares the active model the presence check.
  bool active = !target.choice;
  if (!catalog::contains(*state.catalog, target.model)) {
    if (active) co_return api::error(403, "not_in_catalog", kRemovedFromCatalog);
    co_return api::error(409, "model_unavailable", kPickedNotInCatalog);
  }
  // The test without a wait comes first: only a picked model that is not known as verified costs a
  // query to the runtime.
  if (active || active_model::is_verified_local(*state.models, target.runtime_model)) co_return std::nullopt;
  auto installed = co_await ollama::list_models(*state.runtime);
  // A listing that fails counts like one without the model: the request ends in the 409 below.
  if (installed) {
    for (const ollama::LocalModel& m : *installed)
      if (active_model::same_model_name(m.name, target.model)) co_return std::nullopt;
  }
  co_return api::error(409, "model_unavailable", kNotOnComputer);
}

// The bytes a chat or completion request sends, and what its meter needs.
struct ChatBody {
  std::string bytes;
  // This and the prompt size only matter to the booking, so embeddings, which have none, leave
  // both at their defaults.
  bool strip_usage = false;
  std::uint64_t prompt_size = 0;
};

Result<ChatBody, api::ErrorReply> chat_body(const Local& target, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return Err(api::error(400, "invalid_request", kNotJson));
  road::rewrite_for_local(*parsed, target.runtime_model, target.effort);
  bool strip = usage::ask_stream_usage(*parsed);
  // Measured after the rewrite, on the same tree that is written out, so the figure belongs to the
  // bytes sent and not to the caller's own.
  std::uint64_t prompt = usage::prompt_size(*parsed);
  return ChatBody{json::write_compact(*parsed), strip, prompt};
}

std::optional<api::ErrorReply> check_embeddings(api::AppState& state, std::string_view body) {
  auto parsed = json::parse(body);
  // A body that does not parse, one without a text as its model and one naming an unknown model
  // all get the same 403.
  auto model = parsed ? body_model(*parsed) : std::nullopt;
  if (!model || !catalog::contains(*state.catalog, *model)) return api::error(403, "not_in_catalog", kCatalogOnly);
  return std::nullopt;
}

// The road's failure as the /v1 answer: a runtime's own failed answer goes
// back whole as JSON.
api::Reply failure_reply(road::LocalFailure failure) {
  switch (failure.kind) {
    // By a common server convention, 499 means that the client closed the request, so the reply
    // carries no text.
    case road::LocalFailure::Kind::kLeft: return api::empty_reply(499);
    case road::LocalFailure::Kind::kUnprepared:
      return api::error_owned(503, "runtime_unavailable", std::move(failure.text));
    case road::LocalFailure::Kind::kUnreachable: return api::error_owned(502, "runtime_error", std::move(failure.text));
    // Leaves the switch instead of returning: only this kind has its own status passed on below.
    case road::LocalFailure::Kind::kFailed: break;
  }
  return api::json_text_reply(road::passed_status(failure.status), std::move(failure.text));
}

}  // namespace

std::optional<gpu::GpuPriority> parse_priority(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return gpu::parse_priority(*text);
}

std::optional<std::string> body_model(const nlohmann::json& body) {
  // The pointer leads into `body`; copying the text lets the result outlive the parsed tree.
  const std::string* model = json::string_member(body, "model");
  return model ? std::optional<std::string>(*model) : std::nullopt;
}

asio::awaitable<api::Reply> local_route(api::AppState& state, const road::RequestTags& tags,
                                        std::optional<Local> target, road::SessionNote note, std::string path,
                                        const std::vector<api::Header>& headers, std::string body) {
  ChatBody sent;
  if (target) {
    if (auto refused = co_await check_model(state, *target)) co_return std::move(*refused);
    // Comes after the model check and before the parse: a refused model is never noted, while a
    // body that turns out not to be JSON already has been.
    note();
    auto rewritten = chat_body(*target, body);
    if (!rewritten) co_return std::move(rewritten).error();
    sent = std::move(*rewritten);
  } else {
    if (auto refused = check_embeddings(state, body)) co_return std::move(*refused);
    sent.bytes = std::move(body);
  }

  // A missing header and an unknown value both come out as none, so a mistyped priority runs as
  // interactive instead of refusing the request.
  gpu::GpuPriority priority =
      parse_priority(road::header_text(headers, "x-engine-priority")).value_or(gpu::GpuPriority::Interactive);
  std::string label = road::header_text(headers, "x-engine-label").value_or(target ? "chat" : "embeddings");

  // `target` is copied here, not moved, because the booking below still reads its model.
  road::LocalAsk ask{
      .path = std::move(path),
      .body = std::move(sent.bytes),
      .target = target,
      .gpu = {.priority = priority, .app = tags.app, .label = std::move(label), .details = {.run = tags.run}}};
  if (target) ask.booking = road::LocalBooking{tags, target->model, sent.strip_usage, sent.prompt_size};
  auto answer = co_await road::local_forward(state, std::move(ask));
  if (!answer) co_return failure_reply(std::move(answer).error());

  api::Reply reply;
  reply.status = road::passed_status(answer->status);
  reply.set_header("Content-Type", road::passed_content_type(answer->headers));
  // The answer is not collected first: the reply takes over the body as a stream, after its status
  // and headers have been read.
  reply.stream = road::reply_body(std::move(answer->body));
  co_return reply;
}

}  // namespace tessivar::v1_api
