// The creation routes: records, their listing, and the media files.
#include "creations_api/routes.hpp"

#include "creations_api/creations.hpp"
#include "creations_api/upload.hpp"

#include "api/app_state.hpp"
#include "api/file_stream.hpp"
#include "api/http/router.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <utility>

namespace tessivar::creations_api {

namespace {

using boost::asio::awaitable;
using Handled = awaitable<api::Reply>;
namespace fs = std::filesystem;

// The least that sniff_audio accepts; with fewer bytes it would find no type.
constexpr std::size_t kSniffBytes = 12;

// The blocking write, then the announcement; a failure announces nothing.
awaitable<api::Reply> save(api::AppState& state, const fs::path& target, std::string_view bytes) {
  // The pool job borrows target and bytes by reference. That holds because this coroutine waits
  // for the job, and put_record in turn waits for this coroutine with both still alive.
  Status<std::string> saved = Ok{};
  try {
    saved = co_await runtime::on_pool(*state.blocking, [&] { return write_atomic(target, bytes); });
  } catch (const std::exception& e) { co_return api::error_owned(500, "save_failed", e.what()); }
  if (!saved) co_return api::error_owned(500, "save_failed", "Could not save: " + saved.error());
  co_return saved_reply(state);
}

// A listing that throws is answered as an empty list with a normal status, so a client cannot tell
// it from a collection with nothing saved.
Handled list(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string collection(req.param("collection"));
  if (auto checked = check_collection_and_id(collection, std::nullopt); !checked) co_return checked.error();
  std::vector<nlohmann::json> items;
  try {
    items = co_await runtime::on_pool(*state.blocking, [&collection] { return list_collection(collection); });
  } catch (const std::exception&) { items.clear(); }
  co_return api::json_reply({{"items", std::move(items)}});
}

Handled get_record(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string collection(req.param("collection"));
  std::string id(req.param("id"));
  if (auto checked = check_collection_and_id(collection, id); !checked) co_return checked.error();
  std::optional<nlohmann::json> value;
  try {
    // A missing file, an unreadable one, text that is not JSON and an exception from the pool all
    // end as the same 404.
    value = co_await runtime::on_pool(*state.blocking, [&]() -> std::optional<nlohmann::json> {
      auto bytes = files::read(record_path(collection, id));
      if (!bytes) return std::nullopt;
      auto parsed = json::parse(*bytes);
      if (!parsed) return std::nullopt;
      return std::move(*parsed);
    });
  } catch (const std::exception&) { value.reset(); }
  if (!value) co_return api::error(404, "not_found", "This was not saved.");
  co_return api::json_reply(*value);
}

Handled put_record(api::AppState& state, const api::Caller&, api::Request& req, nlohmann::json body) {
  std::string collection(req.param("collection"));
  std::string id(req.param("id"));
  if (auto checked = check_collection_and_id(collection, id); !checked) co_return checked.error();
  auto given = body.is_object() ? body.find("id") : body.end();
  // Each test guards the next: the iterator must point at a member before it is read, and get_ref
  // throws on a value that is not a string. For the path id "a1", a body with the number 1 as its
  // id is refused here.
  if (!body.is_object() || given == body.end() || !given->is_string() || given->get_ref<const std::string&>() != id)
    co_return api::error(400, "invalid_id", "The id does not match.");
  std::string bytes = json::write_compact(body);
  // Measured on the compact text, which is also what is stored. The route's body limit is
  // 1,048,576 bytes higher, so a record with generous whitespace can still arrive and fit once
  // compacted.
  if (bytes.size() > kMaxRecord) co_return api::error(413, "too_large", "This is too large to save.");
  co_return co_await save(state, record_path(collection, id), bytes);
}

// The open file travels with its type, so the bytes sent come from the same file that was sniffed,
// even if an upload replaces the path in between.
struct SniffedFile {
  api::OpenFile opened;
  std::optional<std::string_view> mime;
};

Handled get_file(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string collection(req.param("collection"));
  std::string id(req.param("id"));
  if (auto checked = check_collection_and_id(collection, id); !checked) co_return checked.error();
  auto served = served_file(collection, id, req.param("file"));
  if (!served) co_return api::error(404, "not_found", "Unknown file.");
  // Only the rows for "music" and "voice" leave the type open, as their stored names do not tell
  // the audio format.
  bool sniff = !served->mime;
  auto found = co_await runtime::on_pool(*state.blocking, [&]() -> std::optional<SniffedFile> {
    auto opened = api::open_regular_file(served->path);
    if (!opened) return std::nullopt;
    SniffedFile out{std::move(*opened), served->mime};
    if (sniff) {
      std::string head(kSniffBytes, '\0');
      // Cut to what was really read, so a short file is not judged with zero bytes as padding. A
      // file of 5 bytes gives a head of 5, which sniff_audio turns down, and goes out as
      // application/octet-stream.
      head.resize(std::fread(head.data(), 1, head.size(), out.opened.file.get()));
      // The sniffing moved the read position; without the rewind the reply could lack its first 12
      // bytes.
      if (std::fseek(out.opened.file.get(), 0, SEEK_SET) != 0) return std::nullopt;
      out.mime = sniff_audio(head).value_or("application/octet-stream");
    }
    return out;
  });
  if (!found) co_return api::error(404, "not_found", "This file is not saved.");
  api::Reply reply = api::file_reply(*state.blocking, std::move(found->opened));
  // The type is set by now on every path: from the table, from the sniffing or from its fallback.
  reply.set_header("Content-Type", std::string(*found->mime));
  co_return reply;
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/creations/{collection}", list);
  r.get("/engine/v1/creations/{collection}/{id}", get_record);
  r.put("/engine/v1/creations/{collection}/{id}", put_record).body_limit(kRecordBodyLimit);
  r.get("/engine/v1/creations/{collection}/{id}/{file}", get_file);
  // The limit here has to cover the largest type: it is 1,048,576 bytes above the video limit of
  // 268,435,456. The smaller limits for pictures and audio come from UploadType.
  r.put("/engine/v1/creations/{collection}/{id}/{file}", put_file).body_limit(kFileBodyLimit).raw_body();
}

}  // namespace tessivar::creations_api
