#include "ollama/models.hpp"

#include "active_model/runtime_model.hpp"
#include "active_model/selection.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"

#include <boost/asio/this_coro.hpp>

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

// The next element that is an object with a string "name".
const nlohmann::json* next_named(ModelCursor& cursor) {
  while (!cursor.empty()) {
    const nlohmann::json& element = cursor.front();
    cursor = cursor.subspan(1);
    if (element.is_object() && text_member(element, "name")) return &element;
  }
  return nullptr;
}

std::vector<LoadedModel> loaded_of(const nlohmann::json& reply) {
  std::vector<LoadedModel> loaded;
  ModelCursor cursor = models_of(reply);
  while (auto model = next_loaded_model(cursor)) loaded.push_back(std::move(*model));
  return loaded;
}

// Under its own name, byte for byte, or as its session model.
void join_loaded(LocalModel& model, const std::vector<LoadedModel>& loaded) {
  std::string session = active_model::session_model_name(model.name);
  for (const LoadedModel& entry : loaded) {
    if (entry.name != model.name && !active_model::same_model_name(entry.name, session)) continue;
    model.loaded = true;
    model.vram = entry.size_vram;
    return;
  }
}

}  // namespace

ModelCursor models_of(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("models");
  if (it == reply.end() || !it->is_array()) return {};
  const auto& elements = it->get_ref<const nlohmann::json::array_t&>();
  return ModelCursor(elements.data(), elements.size());
}

std::optional<std::string> next_model_name(ModelCursor& cursor) {
  const nlohmann::json* element = next_named(cursor);
  if (element == nullptr) return std::nullopt;
  return text_member(*element, "name");
}

std::optional<LocalModel> next_tag_model(ModelCursor& cursor) {
  const nlohmann::json* element = next_named(cursor);
  if (element == nullptr) return std::nullopt;
  LocalModel model;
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

std::optional<LoadedModel> next_loaded_model(ModelCursor& cursor) {
  const nlohmann::json* element = next_named(cursor);
  if (element == nullptr) return std::nullopt;
  return LoadedModel{*text_member(*element, "name"), size_member(*element, "size_vram")};
}

asio::awaitable<Result<std::vector<LocalModel>, std::string>> list_models(LocalRuntime& runtime) {
  auto running = co_await ensure_running(runtime);
  if (!running) co_return Err(std::move(running).error());
  auto client = net::ClientBuilder().build(co_await asio::this_coro::executor);
  if (!client) co_return Err(client.error().message);
  // Neither status is looked at: only the bodies say what is there.
  auto tags = co_await client->get(base_url() + "/api/tags");
  if (!tags) co_return Err(tags.error().message);
  auto tag_list = json::parse(tags->body);
  if (!tag_list) co_return Err(tag_list.error().text());
  auto ps = co_await client->get(base_url() + "/api/ps");
  if (!ps) co_return Err(ps.error().message);
  // A loaded list that is not JSON means nothing is loaded.
  auto ps_list = json::parse(ps->body);
  std::vector<LoadedModel> loaded = ps_list ? loaded_of(*ps_list) : std::vector<LoadedModel>{};

  std::vector<LocalModel> models;
  ModelCursor cursor = models_of(*tag_list);
  while (auto model = next_tag_model(cursor)) {
    join_loaded(*model, loaded);
    models.push_back(std::move(*model));
  }
  co_return models;
}

asio::awaitable<std::vector<std::string>> loaded_models() {
  std::vector<std::string> names;
  auto client = net::ClientBuilder().total_timeout(kLoadedListLimit).build(co_await asio::this_coro::executor);
  if (!client) co_return names;
  auto ps = co_await client->get(base_url() + "/api/ps");
  if (!ps) co_return names;
  auto list = json::parse(ps->body);
  if (!list) co_return names;
  ModelCursor cursor = models_of(*list);
  while (auto name = next_model_name(cursor)) names.push_back(std::move(*name));
  co_return names;
}

asio::awaitable<Status<std::string>> delete_model(LocalRuntime& runtime, std::string_view name) {
  auto running = co_await ensure_running(runtime);
  if (!running) co_return running;
  auto client = net::ClientBuilder().build(co_await asio::this_coro::executor);
  if (!client) co_return Err(client.error().message);
  net::HttpRequest request;
  request.method = "DELETE";
  request.url = base_url() + "/api/delete";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::write_compact(nlohmann::json{{"model", std::string(name)}});
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return Err(reply.error().message);
  if (reply->status >= 200 && reply->status <= 299) co_return Ok{};
  std::optional<std::string> reason = error_text(reply->body);
  co_return Err(reason ? *reason : std::string(kDeleteFailedMessage));
}

}  // namespace tessivar::ollama
