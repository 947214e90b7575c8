#include "pull_api/pull_api.hpp"

#include "analytics/events.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "catalog/catalog.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "ollama/ollama.hpp"
#include "ollama/pull.hpp"
#include "ollama/supervisor.hpp"
#include "pull_api/pulls.hpp"
#include "records/api/llm.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace tessivar::pull_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStarted = "model_download_started";
constexpr std::string_view kFinished = "model_download_finished";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A pull that was aborted ends here, silently: the aborting route has
// already taken its entry and said what happened.
[[noreturn]] void stop_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// The body of a refused pull request: its "error" text, else the fallback.
asio::awaitable<std::string> refusal_text(net::HttpStream& stream) {
  std::string body;
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) {
      if (chunk.error().kind == net::HttpErrorKind::kCancelled) stop_aborted();
      co_return "The download failed.";
    }
    if (!*chunk) break;
    body += **chunk;
  }
  co_return ollama::error_text(body).value_or("The download failed.");
}

// Everything up to the ending: success, or the failure's message.
// Progress goes out under the table's lock and only while the entry is the
// task's own: once a pause or delete took it, the task says nothing more,
// even before its abort arrives.
void publish_progress(api::AppState& state, const std::string& name, std::uint64_t id,
                      const ollama::PullStatus& status) {
  auto lock = state.pulls->lock();
  if (!state.pulls->owns_locked(name, id)) stop_aborted();
  runtime::publish(state.events, "model.pull", ollama::pull_progress_event(name, status));
}

asio::awaitable<Status<std::string>> run_pull(api::AppState& state, const std::string& name, std::uint64_t id) {
  if (auto allowed = net_guard::check_host(kRegistryHost, net_guard::kModelDownload); !allowed)
    co_return Err(std::move(allowed).error());
  if (auto running = co_await ollama::ensure_running(*state.runtime); !running)
    co_return Err(std::move(running).error().message);

  auto client = net::ClientBuilder().build(co_await asio::this_coro::executor);
  if (!client) co_return Err("The download failed: " + client.error().message);
  auto stream =
      co_await client->open(ollama::json_post(ollama::base_url() + "/api/pull", {{"model", name}, {"stream", true}}));
  if (!stream) {
    if (stream.error().kind == net::HttpErrorKind::kCancelled) stop_aborted();
    co_return Err("The download failed: " + stream.error().message);
  }
  if (stream->status() < 200 || stream->status() > 299) co_return Err(co_await refusal_text(*stream));

  ollama::LineSplitter lines;
  ollama::PullReader reader(ollama::PullReader::Clock::now());
  for (;;) {
    auto chunk = co_await stream->read();
    if (!chunk) {
      if (chunk.error().kind == net::HttpErrorKind::kCancelled) stop_aborted();
      co_return Err("The download was interrupted: " + chunk.error().message);
    }
    if (!*chunk) co_return Err(std::string("The download ended before it finished."));
    for (const std::string& text : lines.feed(**chunk)) {
      auto line = reader.read(text, ollama::PullReader::Clock::now());
      if (!line) continue;
      if (line->error) co_return Err(std::move(*line->error));
      if (line->publish) publish_progress(state, name, id, *line->publish);
      if (line->success) co_return Ok{};
    }
  }
}

asio::awaitable<api::Reply> post_models_pull(api::AppState& state, const api::Caller& caller, api::Request&,
                                             records::api::PullBody body) {
  auto name = valid_model_name(body.name);
  if (!name) co_return api::error(400, "invalid_model", "Invalid model name.");
  if (catalog::find_model(*catalog::snapshot(*state.catalog), *name) == nullptr)
    co_return api::error(403, "not_in_catalog", "Only models from the Tessivar catalog can be downloaded.");
  if (!ollama::is_installed()) co_return api::error(409, "runtime_not_installed", "Install the local runtime first.");

  auto executor = co_await asio::this_coro::executor;
  // Held from the look-up through the insert: of two requests for one name,
  // one starts the pull and the other is refused.
  auto lock = state.pulls->lock();
  if (state.pulls->running_locked(*name))
    co_return api::error(409, "already_pulling", "This model is already downloading.");
  analytics::track(*state.analytics, caller.app, kStarted, {{"model", *name}});
  std::uint64_t id = state.pulls->next_id_locked();
  auto task =
      runtime::spawn_abortable(executor, pull_task(*name, caller.app, state.shared_from_this(), id), "model pull");
  state.pulls->put_locked(*name, PullTable::Entry{id, std::move(task)});
  co_return api::json_reply({{"name", *name}}, 202);
}

asio::awaitable<api::Reply> post_pause(api::AppState& state, const api::Caller& caller, api::Request& req) {
  if (!stop_pull(state, req.param("id"), caller.app))
    co_return api::error(404, "not_pulling", "This model is not downloading.");
  co_return api::json_reply({{"paused", true}});
}

}  // namespace

std::optional<std::string> valid_model_name(std::string_view given) {
  std::string_view name = utf8::trim_space(given);
  if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    std::size_t n = utf8::decode(name, i, c);
    if (n == 0 || utf8::is_space(c) || is_control(c)) return std::nullopt;
    i += n;
  }
  return std::string(name);
}

asio::awaitable<void> pull_task(std::string name, std::string app, std::shared_ptr<api::AppState> state,
                                std::uint64_t id) {
  // The engine does not stop for idleness while a model downloads.
  runtime::ActivityGuard job(state->lifecycle, runtime::ActivityGuard::Kind::Job);
  auto outcome = co_await run_pull(*state, name, id);
  // One ending, under the table's lock: a pull aborted meanwhile no longer
  // owns its entry and says nothing, and a newer pull of the name keeps its.
  auto lock = state->pulls->lock();
  if (!state->pulls->remove_own_locked(name, id)) co_return;
  if (!outcome) runtime::publish(state->events, "model.pull", ollama::pull_failure_event(name, outcome.error()));
  analytics::track(*state->analytics, app, kFinished, {{"model", name}, {"outcome", outcome ? "done" : "error"}});
}

bool stop_pull(api::AppState& state, std::string_view name, const std::optional<std::string>& app) {
  auto task = state.pulls->take(name);
  if (!task) return false;
  task->abort();
  if (app) analytics::track(*state.analytics, *app, kFinished, {{"model", name}, {"outcome", "paused"}});
  // The hub drops a download's entry only on "success" or "paused".
  runtime::publish(state.events, "model.pull", nlohmann::json{{"name", name}, {"status", "paused"}});
  return true;
}

void register_routes(api::Router& r) {
  r.post("/engine/v1/models/pull", post_models_pull);
  r.post("/engine/v1/models/{id}/pause", post_pause);
}

}  // namespace tessivar::pull_api
