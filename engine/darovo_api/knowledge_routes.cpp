// The knowledge routes: a bot's documents listed for every app, added or
// replaced and removed by Darovo and the hub. The app sends a document's
// bytes in Base64 with the text it extracted; the engine reads no document.
// An upload of up to 40 MiB holds the raw body and `data` at most: once the
// router has read the body into the record, the body's buffer takes the
// decoded bytes, `data` goes once it is decoded, and the bytes and the text
// move into the job.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "crypto/base64.hpp"
#include "darovo/knowledge.hpp"
#include "darovo/store.hpp"
#include "json/instances.hpp"
#include "records/api/automation.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::darovo_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;
using darovo::knowledge::KnowledgeFile;

// A 20 MiB document in Base64 (about 27 MiB) still fits.
constexpr std::size_t kKnowledgeBodyLimit = 41'943'040;
constexpr std::string_view kUnreadableDocument = "The document could not be read.";

// The blocking-pool job, one add per bot at a time. It owns the store
// reference, the bot id, the name, the bytes and the text, and drops them
// when the add returns.
Result<KnowledgeFile, std::string> add_knowledge_blocking(std::shared_ptr<darovo::DarovoStore> store,
                                                          std::string bot_id, std::string name, std::string bytes,
                                                          std::string text) {
  return darovo::add_knowledge(*store, bot_id, name, bytes, text);
}

nlohmann::json knowledge_file_value(const KnowledgeFile& file) {
  return json::to_value(records::api::KnowledgeDoc{file.name, file.size, file.chars, file.added_at});
}

void publish_knowledge_changed(const AppState& state, std::string_view bot_id) {
  runtime::publish(state.events, "darovo.knowledge.changed", {{"botId", bot_id}});
}

asio::awaitable<Reply> list_knowledge(AppState& state, Request& req) {
  std::string_view bot_id = req.param("id");
  if (!darovo::bot_exists(*state.darovo, bot_id)) co_return api::error(404, "not_found", kNoBot);
  nlohmann::json docs = nlohmann::json::array();
  for (const KnowledgeFile& file : darovo::knowledge::list(darovo::bot_files_dir(*state.darovo, bot_id)))
    docs.push_back(knowledge_file_value(file));
  co_return api::json_reply({{"docs", std::move(docs)}});
}

asio::awaitable<Reply> put_knowledge(AppState& state, const Caller&, Request& req, records::api::KnowledgeBody body) {
  // The record holds all this handler uses of the raw body, whose buffer
  // then takes the decoded bytes: the upload never needs more than the body,
  // `data` and the text, even where the allocator keeps freed memory.
  std::string bytes = std::move(req.body);
  std::string bot_id(req.param("id"));
  if (!darovo::bot_exists(*state.darovo, bot_id)) co_return api::error(404, "not_found", kNoBot);
  bool decoded = crypto::base64_decode_into(body.data, bytes);
  std::string().swap(body.data);
  if (!decoded) co_return api::error(400, "invalid_bot", kUnreadableDocument);

  co_return co_await blocking_reply(state, [&]() -> Reply {
    auto added = add_knowledge_blocking(state.darovo, bot_id, std::string(req.param("name")), std::move(bytes),
                                        std::move(body.text));
    if (!added) return api::error_owned(400, "invalid_bot", std::move(added).error());
    publish_knowledge_changed(state, bot_id);
    return api::json_reply({{"doc", knowledge_file_value(*added)}});
  });
}

// The removal is small file work, done in the request.
asio::awaitable<Reply> delete_knowledge(AppState& state, const Caller&, Request& req) {
  std::string_view bot_id = req.param("id");
  if (!darovo::bot_exists(*state.darovo, bot_id)) co_return api::error(404, "not_found", kNoBot);
  auto removed = darovo::knowledge::remove(darovo::bot_files_dir(*state.darovo, bot_id), req.param("name"));
  if (!removed) co_return api::error_owned(404, "not_found", std::move(removed).error());
  publish_knowledge_changed(state, bot_id);
  co_return api::json_reply({{"ok", true}});
}

}  // namespace

void register_knowledge_routes(api::Router& r) {
  r.get("/engine/v1/darovo/bots/{id}/knowledge", list_knowledge);
  r.put("/engine/v1/darovo/bots/{id}/knowledge/{name}", put_knowledge)
      .body_limit(kKnowledgeBodyLimit)
      .access(api::darovo_or_hub());
  r.del("/engine/v1/darovo/bots/{id}/knowledge/{name}", delete_knowledge).access(api::darovo_or_hub());
}

}  // namespace tessivar::darovo_api
