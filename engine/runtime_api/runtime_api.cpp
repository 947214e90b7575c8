/*
 * Serves the engine's routes for local models: listing, unloading and deleting them, starting the
 * runtime and reading its log. The handlers ask the ollama layer for the work and turn its
 * failures into error replies. The active model needs extra care throughout, since the runtime may
 * hold it under a second name, kActiveRuntimeModel: the listing merges the two, and unload and
 * delete cover both. Changes are announced on the event bus after the runtime has accepted them.
 */
#include "runtime_api/runtime_api.hpp"

#include "active_model/runtime_model.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "catalog/catalog.hpp"
#include "llm_api/llm_status.hpp"
#include "ollama/models.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "ollama/unload.hpp"
#include "pull_api/pull_api.hpp"
#include "runtime/events.hpp"
#include "runtime_api/install.hpp"
#include "runtime_api/passthrough.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tessivar::runtime_api {

namespace asio = boost::asio;

namespace {

// Names under this prefix are the engine's own copies; the listing leaves them out.
constexpr std::string_view kEngineModelPrefix = "tessivar/";

api::ErrorReply unavailable(std::string message) {
  return api::error_owned(503, "runtime_unavailable", std::move(message));
}

nlohmann::json optional_value(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json vram_value(const std::optional<std::uint64_t>& vram) {
  return vram ? nlohmann::json(*vram) : nlohmann::json(nullptr);
}

nlohmann::json model_value(const ollama::LocalModel& model) {
  return {
      {"name", model.name},
      {"size", model.size},
      {"modifiedAt", optional_value(model.modified_at)},
      {"family", optional_value(model.family)},
      {"parameterSize", optional_value(model.parameter_size)},
      {"quantization", optional_value(model.quantization_level)},
      {"loaded", model.loaded},
      {"vram", vram_value(model.vram)},
  };
}

// The runtime's own copy of the active model runs under "tessivar/active";
// its loaded state is the active model's.
const ollama::LocalModel* active_runtime_entry(const std::vector<ollama::LocalModel>& models) {
  // The result points into the given vector, so the vector has to outlive it and stay unchanged.
  // Null means the runtime lists no such copy.
  auto it = std::find_if(models.begin(), models.end(), [](const ollama::LocalModel& m) {
    return active_model::same_model_name(m.name, active_model::kActiveRuntimeModel);
  });
  return it == models.end() ? nullptr : &*it;
}

// A runtime that is not installed is a normal answer here, with an empty list and runtimeInstalled
// false. One that is installed but cannot be listed gives 503.
asio::awaitable<api::Reply> get_models(api::AppState& state, const api::Caller&, api::Request&) {
  if (!ollama::is_installed()) {
    co_return api::json_reply({{"models", nlohmann::json::array()}, {"runtimeInstalled", false}});
  }
  auto models = co_await ollama::list_models(*state.runtime);
  if (!models) co_return unavailable(std::move(models).error());
  auto active = active_model::active_local_model(*state.models);
  auto catalog = catalog::snapshot(*state.catalog);
  // Looked up in the full list, because the loop below skips this entry by its prefix.
  const ollama::LocalModel* runtime_entry = active_runtime_entry(*models);

  nlohmann::json list = nlohmann::json::array();
  for (const ollama::LocalModel& model : *models) {
    if (model.name.starts_with(kEngineModelPrefix)) continue;
    nlohmann::json value = model_value(model);
    bool is_active = active && active_model::same_model_name(*active, model.name);
    value["active"] = is_active;
    value["inCatalog"] = catalog::find_model(*catalog, model.name) != nullptr;
    // The active model may be idle under its own name while its copy is in memory; it then shows
    // as loaded, with the copy's vram. When the copy is not loaded, the model's own values stand.
    if (is_active && runtime_entry != nullptr && runtime_entry->loaded) {
      value["loaded"] = true;
      value["vram"] = vram_value(runtime_entry->vram);
    }
    list.push_back(std::move(value));
  }
  co_return api::json_reply({{"models", std::move(list)}, {"runtimeInstalled", true}});
}

asio::awaitable<api::Reply> post_start(api::AppState& state, const api::Caller&, api::Request&) {
  if (!ollama::is_installed()) {
    co_return api::error(409, "runtime_not_installed", "Install the local runtime first.");
  }
  // The reply waits for the runtime to be running, unlike the install route, which answers first
  // and reports later.
  auto running = co_await ollama::ensure_running(*state.runtime);
  if (!running) co_return unavailable(std::move(running).error().message);
  co_return api::json_reply({{"running", true}});
}

// The whole text has to be digits: from_chars takes no sign or leading space for an unsigned type,
// and the end check refuses "12k". A number past 2^64 - 1 is refused as out of range, while a
// smaller one above kMaxLogBytes is lowered to it. The cap is applied before the cast, so a
// narrower size_t cannot cut the value.
std::optional<std::size_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, kMaxLogBytes));
}

asio::awaitable<api::Reply> get_log(api::AppState&, const api::Caller&, api::Request& req) {
  auto query = api::read_query(req, {"maxBytes"});
  if (!query) co_return std::move(query).error();
  std::size_t limit = kDefaultLogBytes;
  if (const auto& given = query->get("maxBytes")) {
    auto parsed = parse_unsigned(*given);
    // Only malformed text is refused; a limit that is too large was already capped, and 0 is
    // accepted and gives an empty log.
    if (!parsed) co_return api::query_refusal("maxBytes: invalid digit found in string");
    limit = *parsed;
  }
  co_return api::text_reply(200, log_tail(ollama::read_log(), limit));
}

// Never starts the runtime: one that does not answer holds nothing.
asio::awaitable<api::Reply> post_unload_all(api::AppState&, const api::Caller&, api::Request&) {
  auto unloaded = co_await ollama::unload_all();
  if (!unloaded) co_return api::error_owned(400, "unload_failed", std::move(unloaded).error());
  co_return api::json_reply({{"unloaded", true}});
}

// The model goes with the runtime models the engine made from it. The
// event goes out even when nothing was loaded: the model is out of memory.
asio::awaitable<api::Reply> post_unload_model(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  // The candidates include names that may not be loaded, so the caller need not know under which
  // one the model runs.
  auto names = unload_candidates(id, active_model::active_local_model(*state.models));
  auto unloaded = co_await ollama::unload_models(std::move(names));
  if (!unloaded) co_return api::error_owned(400, "unload_failed", std::move(unloaded).error());
  runtime::publish(state.events, "model.unloaded", nlohmann::json{{"name", id}});
  // False here means nothing had to be unloaded, which is still a success.
  co_return api::json_reply({{"unloaded", !unloaded->empty()}});
}

// A download of the model stops first and stays stopped whatever the runtime
// answers. The runtime's answer decides: whatever it accepts is deleted. When that
// was the active model, the choice forgets it first, so "llm.changed"
// already shows it gone when "model.deleted" follows.
asio::awaitable<api::Reply> delete_model(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  pull_api::stop_pull(state, id, std::nullopt);
  auto deleted = co_await ollama::delete_model(*state.runtime, id);
  // Leaving here keeps the active choice as it was, since the runtime did not delete the model.
  if (!deleted) co_return api::error_owned(400, "delete_failed", std::move(deleted).error());
  // The choice is read after the deletion was awaited, so a switch to another model in the
  // meantime is respected.
  auto active = active_model::active_local_model(*state.models);
  if (active && active_model::same_model_name(*active, id)) {
    active_model::forget_deleted_model(*state.models, id);
    // Its runtime copy goes too; a failure there changes nothing for the user.
    (void)co_await ollama::delete_model(*state.runtime, active_model::kActiveRuntimeModel);
    // The status is built after the choice was forgotten and the copy's deletion tried, so the
    // event shows the state after both.
    llm_api::publish_llm_changed(state, co_await llm_api::llm_status(state));
  }
  runtime::publish(state.events, "model.deleted", nlohmann::json{{"name", id}});
  co_return api::json_reply({{"deleted", true}});
}

}  // namespace

// The cut moves forward past UTF-8 continuation bytes, so the tail never starts inside a character
// and never exceeds the limit. The text up to the first line feed is then dropped as a partial
// line: "one\ntwo" with limit 5 is cut to "e\ntwo" and returned as "two".
std::string log_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::string_view kept = text.substr(start);
  // A tail without a line feed is kept as it is, so one very long line still shows its end.
  if (auto line_feed = kept.find('\n'); line_feed != std::string_view::npos) kept.remove_prefix(line_feed + 1);
  return std::string(kept);
}

// The given name and its session name are in the list in any case; the active copy joins only when
// this model is the active one, so unloading another model leaves that copy in memory.
std::vector<std::string> unload_candidates(std::string_view id, const std::optional<std::string>& active) {
  std::vector<std::string> names = {std::string(id), active_model::session_model_name(id)};
  if (active && active_model::same_model_name(*active, id)) names.emplace_back(active_model::kActiveRuntimeModel);
  return names;
}

// Install and passthrough bring their own routes, so this one call sets up the whole runtime API.
void register_routes(api::Router& r) {
  r.get("/engine/v1/models", get_models);
  r.del("/engine/v1/models/{id}", delete_model);
  r.post("/engine/v1/models/{id}/unload", post_unload_model);
  r.post("/engine/v1/runtime/start", post_start);
  r.post("/engine/v1/runtime/unload", post_unload_all);
  r.get("/engine/v1/runtime/log", get_log);
  register_install(r);
  register_passthrough(r);
}

}  // namespace tessivar::runtime_api
