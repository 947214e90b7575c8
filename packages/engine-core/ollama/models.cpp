/*
 * Turns the runtime's JSON replies into model values and sends it delete requests. list_models
 * makes sure the runtime runs, fetches the installed list and then the loaded one, and joins the
 * two by name while walking the installed list. The two next_ readers share one cursor scheme: the
 * caller starts `at` at 0 and calls until nothing comes back. loaded_models skips the start and
 * turns a failure into an empty list.
 */
#include "ollama/models.hpp"

#include "json/value.hpp"
#include "ollama/model_names.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "ollama/unload.hpp"

#include <utility>

namespace tessivar::ollama {

namespace asio = boost::asio;

namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t size_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// The reply's "models" member; null (no elements) when there is none.
const nlohmann::json& models_of(const nlohmann::json& reply) {
  // Static, so the returned reference stays valid after the call. In the other case it points into
  // `reply`, which must outlive its use.
  static const nlohmann::json kNone;
  if (!reply.is_object()) return kNone;
  auto it = reply.find("models");
  return it == reply.end() ? kNone : *it;
}

// The element whose name next_model_name found: the one just before `at`.
const nlohmann::json* next_named(const nlohmann::json& models, std::size_t& at) {
  if (next_model_name(models, at) == nullptr) return nullptr;
  // If the search leaves `at` at 2, the element it found is models[1].
  return &models[at - 1];
}

std::vector<LoadedModel> loaded_of(const nlohmann::json& reply) {
  std::vector<LoadedModel> loaded;
  const nlohmann::json& models = models_of(reply);
  std::size_t at = 0;
  while (auto model = next_loaded_model(models, at)) loaded.push_back(std::move(*model));
  return loaded;
}

// Under its own name, byte for byte, or as its session model.
void join_loaded(LocalModel& model, const std::vector<LoadedModel>& loaded) {
  // For "Llama3:8b" this is "tessivar/s-llama3-8b", and a loaded "tessivar/s-llama3-8b:latest"
  // matches it through the tag rule. The model's own name gets no such leeway.
  std::string session = session_model_name(model.name);
  for (const LoadedModel& entry : loaded) {
    if (entry.name != model.name && !same_model_name(entry.name, session)) continue;
    model.loaded = true;
    // Set together with `loaded`, which keeps the rule that vram is present exactly for loaded
    // models. The first match decides.
    model.vram = entry.size_vram;
    return;
  }
}

}  // namespace

std::optional<LocalModel> next_tag_model(const nlohmann::json& models, std::size_t& at) {
  const nlohmann::json* element = next_named(models, at);
  if (element == nullptr) return std::nullopt;
  LocalModel model;
  // Dereferenced without a check because next_named stops at elements that have a name; the other
  // texts may be absent.
  model.name = *text_member(*element, "name");
  model.size = size_member(*element, "size");
  model.modified_at = text_member(*element, "modified_at");
  auto details = element->find("details");
  if (details != element->end() && details->is_object()) {
    model.family = text_member(*details, "family");
    model.parameter_size = text_member(*details, "parameter_size");
    model.quantization_level = text_member(*details, "quantization_level");
  }
  return model;
}

std::optional<LoadedModel> next_loaded_model(const nlohmann::json& models, std::size_t& at) {
  const nlohmann::json* element = next_named(models, at);
  if (element == nullptr) return std::nullopt;
  return LoadedModel{*text_member(*element, "name"), size_member(*element, "size_vram")};
}

asio::awaitable<Result<std::vector<LocalModel>, std::string>> list_models(LocalRuntime& runtime) {
  auto running = co_await ensure_running(runtime);
  if (!running) co_return Err(std::move(running).error().message);
  // Neither status is looked at: only the bodies say what is there.
  auto tags = co_await runtime_get("/api/tags");
  if (!tags) co_return Err(tags.error().message);
  auto tag_list = json::parse(tags->body);
  if (!tag_list) co_return Err(tag_list.error().text());
  auto ps = co_await runtime_get("/api/ps");
  // A failed request ends the whole listing, unlike an unreadable body below, so a lost connection
  // is not shown as nothing loaded.
  if (!ps) co_return Err(ps.error().message);
  // A loaded list that is not JSON means nothing is loaded.
  auto ps_list = json::parse(ps->body);
  std::vector<LoadedModel> loaded = ps_list ? loaded_of(*ps_list) : std::vector<LoadedModel>{};

  std::vector<LocalModel> models;
  // Refers into tag_list, which therefore has to live until the loop is done.
  const nlohmann::json& listed = models_of(*tag_list);
  std::size_t at = 0;
  while (auto model = next_tag_model(listed, at)) {
    join_loaded(*model, loaded);
    models.push_back(std::move(*model));
  }
  co_return models;
}

asio::awaitable<std::vector<std::string>> loaded_models() {
  // A caller cannot tell a failure from a runtime with nothing loaded.
  auto names = co_await loaded_model_names(kLoadedListLimit);
  co_return names ? std::move(*names) : std::vector<std::string>{};
}

// `name` is a view that is read after the wait for the start, so its characters must stay alive
// until the coroutine ends.
asio::awaitable<Status<std::string>> delete_model(LocalRuntime& runtime, std::string_view name) {
  auto running = co_await ensure_running(runtime);
  if (!running) co_return Err(std::move(running).error().message);
  auto reply = co_await runtime_send("DELETE", "/api/delete", {{"model", std::string(name)}});
  if (!reply) co_return Err(reply.error().message);
  // The status alone decides success; the body is read just for the reason of a refusal.
  if (reply->status >= 200 && reply->status <= 299) co_return Ok{};
  std::optional<std::string> reason = error_text(reply->body);
  co_return Err(reason ? *reason : std::string(kDeleteFailedMessage));
}

}  // namespace tessivar::ollama
