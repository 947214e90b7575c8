#include "v1_api/v1_api.hpp"

#include "active_model/fit.hpp"
#include "active_model/resolution.hpp"
#include "active_model/selection.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "base/ascii.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "records/model_choice.hpp"
#include "road/links.hpp"
#include "road/request_tags.hpp"
#include "road/sessions.hpp"
#include "v1_api/custom_road.hpp"
#include "v1_api/local_road.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace tessivar::v1_api {

namespace asio = boost::asio;
namespace target = active_model::target;

namespace {

constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;

constexpr std::string_view kUnknownEndpoint = "Unknown inference endpoint.";
constexpr std::string_view kUnknownChoice =
    "Unknown model choice. Use local:<model>, custom:<id>, tessivar:<id> or default.";
constexpr std::string_view kNotApproved =
    "This custom endpoint is not approved for this account. Request it in Tessivar Hub > Settings > Models > Your "
    "API, or switch to a model on this computer.";
constexpr std::string_view kNotInstalled = "Install the local runtime first.";
constexpr std::string_view kNoActiveModel = "Pick a model in Tessivar Hub > Settings > Models first.";

// A refusal that holds until the request or the user's settings change. The
// official clients retry 409 and 5xx answers; x-should-retry: false is the
// header they obey before their own rule, so the same request is not sent
// again for nothing.
api::Reply settled(api::ErrorReply refusal) {
  api::Reply reply(refusal);
  reply.set_header("x-should-retry", "false");
  return reply;
}

// A header with a byte outside tab and printable ASCII counts as absent;
// blank and "default" mean no choice.
Result<std::optional<active_model::Choice>, api::ErrorReply> read_choice(const std::vector<api::Header>& headers) {
  auto text = road::header_text(headers, "x-engine-model");
  if (!text) return std::optional<active_model::Choice>();
  std::string_view trimmed = ascii::trim(*text, " \t");
  if (trimmed.empty() || trimmed == "default") return std::optional<active_model::Choice>();
  auto choice = active_model::parse_choice(trimmed);
  if (!choice) return Err(api::error(400, "invalid_model_choice", kUnknownChoice));
  return std::optional<active_model::Choice>(std::move(*choice));
}

Result<std::optional<std::string>, api::ErrorReply> read_effort(const std::vector<api::Header>& headers) {
  auto text = road::header_text(headers, "x-engine-effort");
  auto effort = active_model::parse_effort(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!effort) return Err(api::error_owned(400, "invalid_effort", std::move(effort).error()));
  return std::move(*effort);
}

// The runtime must be installed and running before anything is said about
// the model, so a machine without a runtime hears that first. A start that
// failed may work on the next try.
asio::awaitable<std::optional<api::Reply>> runtime_refusal(api::AppState& state) {
  if (!ollama::is_installed()) co_return settled(api::error(409, "runtime_not_installed", kNotInstalled));
  auto running = co_await ollama::ensure_running(*state.runtime);
  if (!running) co_return api::Reply(api::error_owned(503, "runtime_unavailable", std::move(running).error().message));
  co_return std::nullopt;
}

// Which model and source the request's run is noted with, for the target
// that serves it; nothing for a target that refuses.
struct NotedUse {
  std::optional<records::Choice> choice;
  std::string model;
  std::string_view source;
  std::optional<std::string> effort;
};
std::optional<NotedUse> noted_use(const active_model::ModelTarget& resolved) {
  if (const auto* custom = std::get_if<target::Custom>(&resolved))
    return NotedUse{custom->choice, custom->endpoint.model, "custom", custom->endpoint.effort};
  if (const auto* hosted = std::get_if<target::Hosted>(&resolved))
    return NotedUse{records::Choice{records::ChoiceTessivar{hosted->id}}, hosted->id, "tessivar", hosted->effort};
  if (const auto* local = std::get_if<target::Local>(&resolved))
    return NotedUse{local->choice, local->model, "local", local->effort};
  return std::nullopt;
}

asio::awaitable<api::Reply> dispatch(api::AppState& state, const road::RequestTags& tags,
                                     active_model::ModelTarget resolved, std::string path,
                                     const std::vector<api::Header>& headers, std::string body) {
  // The request's one session note; each road calls it once its own checks
  // have passed, the custom road before the forward begins.
  road::SessionNote note;
  if (auto use = noted_use(resolved)) {
    note = [&state, &tags, use = std::move(*use)] {
      road::note_session(state, tags.app, tags.run, tags.label, use.choice, use.model, use.source, use.effort);
    };
  }
  if (auto* custom = std::get_if<target::Custom>(&resolved)) {
    note();
    co_return co_await forward_to_custom(state, tags, std::move(*custom), std::move(path), std::move(body));
  }
  if (auto* hosted = std::get_if<target::Hosted>(&resolved))
    co_return co_await state.road_links->hosted_chat(state, tags, std::move(hosted->id), std::move(hosted->effort),
                                                     std::move(note), std::move(path), std::move(body));
  if (std::holds_alternative<target::NotApproved>(resolved))
    co_return settled(api::error(403, "custom_endpoint_not_approved", kNotApproved));
  if (auto* gone = std::get_if<target::Unavailable>(&resolved))
    co_return settled(api::error_owned(409, "model_unavailable", std::move(gone->message)));
  if (auto refused = co_await runtime_refusal(state)) co_return std::move(*refused);
  auto* local = std::get_if<target::Local>(&resolved);
  if (local == nullptr) co_return settled(api::error(409, "no_active_model", kNoActiveModel));
  co_return co_await local_route(state, tags, std::move(*local), std::move(note), std::move(path), headers,
                                 std::move(body));
}

}  // namespace

asio::awaitable<api::Reply> chat_completions(api::AppState& state, const api::Caller& caller, std::string path,
                                             const std::vector<api::Header>& headers, std::string body) {
  road::RequestTags tags = road::request_tags(caller, headers);
  if (path != kChat && path != kCompletions && path != kEmbeddings)
    co_return settled(api::error(404, "not_found", kUnknownEndpoint));
  if (path == kEmbeddings) {
    if (auto refused = co_await runtime_refusal(state)) co_return std::move(*refused);
    co_return co_await local_route(state, tags, std::nullopt, road::SessionNote(), std::move(path), headers,
                                   std::move(body));
  }
  auto choice = read_choice(headers);
  if (!choice) co_return settled(std::move(choice).error());
  auto effort = read_effort(headers);
  if (!effort) co_return settled(std::move(effort).error());
  if (active_model::request_uses_custom(*state.models, tags.app, *choice))
    co_await state.road_links->refresh_custom_access(state, false);
  active_model::ModelTarget resolved =
      active_model::resolve_request_model(*state.models, tags.app, *choice, *effort, active_model::model_settings);
  co_return co_await dispatch(state, tags, std::move(resolved), std::move(path), headers, std::move(body));
}

asio::awaitable<api::Reply> v1_proxy(api::AppState& state, const api::Caller& caller, api::Request& req) {
  // The tail as sent, before percent-decoding: the kinds match byte for byte.
  std::string tail = req.path.substr(std::min(req.path.size(), std::string_view("/v1/").size()));
  co_return co_await chat_completions(state, caller, std::move(tail), req.headers, std::move(req.body));
}

void register_routes(api::Router& r) { r.post("/v1/{*path}", v1_proxy).body_limit(kBodyLimit).cancel_on_disconnect(); }

}  // namespace tessivar::v1_api
