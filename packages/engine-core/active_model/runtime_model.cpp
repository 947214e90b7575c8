#include "active_model/runtime_model.hpp"

#include "active_model/facts.hpp"
#include "active_model/fit.hpp"
#include "active_model/state.hpp"
#include "json/value.hpp"
#include "net/loopback_post.hpp"
#include "ollama/ollama.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancelled.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace tessivar::active_model {
namespace {

namespace asio = boost::asio;

std::string failure(std::string_view model, std::string_view reason) {
  return "Could not prepare " + std::string(model) + ": " + std::string(reason);
}

// A composed sentence of `failure` as the prepare's failure.
Err<Failure> not_prepared(std::string message, FailureKind kind = FailureKind::unavailable) {
  return Err(Failure{kind, std::string(kPrepareFailed), std::move(message)});
}

// Makes the runtime drop the old "tessivar/active" from memory, so the next
// chat loads it with the new parameters.
nlohmann::json unload_body() { return {{"keep_alive", 0}, {"model", std::string(kActiveRuntimeModel)}}; }

nlohmann::json create_body(std::string_view name, const std::string& from, const ModelSettings& settings) {
  nlohmann::json parameters = {{"num_ctx", settings.context_length}};
  if (settings.no_draft) parameters["draft_num_predict"] = 0;
  return {{"from", from}, {"model", std::string(name)}, {"parameters", std::move(parameters)}, {"stream", false}};
}

// Sets the ready flag only while no clear_verified_local ran since the
// preparation noted `generation`. A clear that slips in between the check
// and the store has bumped the counter first, so the second check undoes it.
void mark_ready(ModelState& state, std::uint64_t generation) {
  if (state.runtime_model_generation != generation) return;
  state.runtime_model_ready = true;
  if (state.runtime_model_generation != generation) state.runtime_model_ready = false;
}

// POST of `body` as JSON to the runtime's `path`, on the loopback client
// the chat forward uses too: one way to the runtime for both.
asio::awaitable<Result<net::HttpResponse, net::HttpError>> post_json(std::string path, const nlohmann::json& body) {
  // A creation or a load changes what the runtime holds in memory.
  ollama::note_memory_change();
  co_return co_await net::loopback_send(ollama::port(), std::move(path), {{"Content-Type", "application/json"}},
                                        json::write_compact(body));
}

// POST /api/create of `name` from the local model `model`.
asio::awaitable<Status<std::string>> create_on_runtime(std::string_view name, const std::string& model,
                                                       const ModelSettings& settings) {
  auto created = co_await post_json("/api/create", create_body(name, model, settings));
  if (!created) co_return Err(failure(model, created.error().message));
  if (created->status < 200 || created->status > 299) {
    std::optional<std::string> reason = ollama::error_text(created->body);
    co_return Err(failure(model, reason ? *reason : created->body));
  }
  co_return Ok{};
}

asio::awaitable<Status<std::string>> prepare(ModelState& state, const std::string& model, std::uint64_t generation) {
  // Fetched so the fit below has the model's facts; a failed fetch only
  // leaves the context uncut by memory.
  (void)co_await load_model_info(state, model);
  refresh_runtime_memory(state);
  ModelSettings settings = model_settings(state, model);

  (void)co_await post_json("/api/generate", unload_body());
  auto created = co_await create_on_runtime(kActiveRuntimeModel, model, settings);
  if (!created) co_return created;
  mark_ready(state, generation);
  co_return Ok{};
}

}  // namespace

bool is_load_failure(std::uint16_t status, std::string_view body) {
  if (status < 500) return false;
  for (std::string_view text : kLoadFailureTexts)
    if (body.find(text) != std::string_view::npos) return true;
  return false;
}

asio::awaitable<Status<Failure>> create_and_load(ModelState& state) {
  if (state.runtime_model_ready) co_return Ok{};
  // Held on every way out of the preparation: failures, cancellation and
  // exceptions alike.
  runtime::Permit held = co_await state.runtime_model_lock->acquire();
  if (!held) {
    auto model = active_local_model(state);
    if (!model) co_return Ok{};
    co_return not_prepared(failure(*model, runtime::kCancelledMessage), FailureKind::cancelled);
  }
  // Another task prepared the model while this one waited.
  if (state.runtime_model_ready) co_return Ok{};
  // Noted before anything of the settings is read.
  std::uint64_t generation = state.runtime_model_generation;
  auto model = active_local_model(state);
  if (!model) co_return Ok{};
  auto prepared = co_await prepare(state, *model, generation);
  if (!prepared) co_return not_prepared(std::move(prepared).error());
  co_return Ok{};
}

asio::awaitable<Status<Failure>> create_session_model(ModelState& state, std::string model, std::string runtime_model) {
  if (is_verified_local(state, runtime_model)) co_return Ok{};
  runtime::Permit held = co_await state.session_model_lock->acquire();
  if (!held) co_return not_prepared(failure(model, runtime::kCancelledMessage), FailureKind::cancelled);
  // Created by the request this one waited for.
  if (is_verified_local(state, runtime_model)) co_return Ok{};
  (void)co_await load_model_info(state, model);
  refresh_runtime_memory(state);
  ModelSettings settings = model_settings(state, model);
  auto created = co_await create_on_runtime(runtime_model, model, settings);
  if (!created) co_return not_prepared(std::move(created).error());
  state.add_verified_local(std::move(runtime_model));
  co_return Ok{};
}

bool disable_draft(ModelState& state) {
  auto model = active_local_model(state);
  if (!model) return false;
  if (model_settings(state, *model).no_draft) return false;
  {
    Change change(state);
    ModelSettings settings = saved_settings_or_default(change.record(), *model);
    settings.no_draft = true;
    change.record().settings[*model] = settings;
    change.commit();
  }
  clear_verified_local(state);
  return true;
}

bool revert_to_safe_context(ModelState& state) {
  auto model = active_local_model(state);
  if (!model) return false;
  bool over_limit = state.read([&](const Saved& s) { return saved_settings_or_default(s, *model).over_limit; });
  if (!over_limit) return false;
  auto fit = fit_for_model(state, *model);
  if (!fit) return false;
  // The length the failed load used.
  std::uint32_t current = model_settings(state, *model).context_length;
  {
    Change change(state);
    // The copy's own thinking and noDraft are kept: a change that landed
    // since the read above is not undone.
    ModelSettings settings = saved_settings_or_default(change.record(), *model);
    settings.context_length = *fit;
    settings.over_limit = false;
    settings.reverted_from = current;
    change.record().settings[*model] = settings;
    change.commit();
  }
  clear_verified_local(state);
  return true;
}

}  // namespace tessivar::active_model
