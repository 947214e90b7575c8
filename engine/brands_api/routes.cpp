// The brand routes: documents, assets, the upload and the fetch.
#include "brands_api/routes.hpp"

#include "brands_api/brands.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "records/api/common.hpp"
#include "records/api/creation.hpp"
#include "runtime/runtime.hpp"
#include "web_fetch/web_fetch.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace tessivar::brands_api {

namespace {

using boost::asio::awaitable;
using Handled = awaitable<api::Reply>;

// Twice kMaxBrandFile, so a document somewhat over the saved limit still reaches put_brand and
// gets its too_large answer.
constexpr std::size_t kBrandBodyLimit = 8'388'608;
// Base64 turns 3 bytes into 4 characters: an image of kMaxImage, 6,291,456 bytes, arrives as
// 8,388,608 characters, which leaves about 2 MiB for the prefix and the JSON around it.
constexpr std::size_t kAssetBodyLimit = 10'485'760;
constexpr std::string_view kBadId = "Invalid brand id.";
constexpr std::string_view kNoAsset = "Asset not found.";

// Also the answer for a bad asset name and for a document whose own id differs from the path's.
api::ErrorReply bad_id() { return api::error(400, "invalid_id", kBadId); }

// The type test must come first, because get_ref throws on a value that is not a string. A name of
// spaces alone counts as missing.
bool has_visible_text(const nlohmann::json& value) {
  return value.is_string() && !utf8::trim_space(value.get_ref<const std::string&>()).empty();
}

Handled list(api::AppState& state, const api::Caller&, api::Request&) {
  std::vector<nlohmann::json> brands;
  try {
    // The disk is read on the blocking pool to keep the connection's I/O thread free. An exception
    // from there becomes an empty list, not an error reply.
    brands = co_await runtime::on_pool(*state.blocking, [] { return list_brands(); });
  } catch (const std::exception&) { brands.clear(); }
  co_return api::json_reply({{"brands", std::move(brands)}});
}

Handled get_brand(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  if (!is_brand_id(id)) co_return bad_id();
  std::optional<nlohmann::json> value;
  // A throw is folded into the empty result, so a missing, unreadable or malformed document and a
  // failed pool call all give the same 404.
  try {
    value = co_await runtime::on_pool(*state.blocking, [&id] { return read_brand(id); });
  } catch (const std::exception&) { value.reset(); }
  if (!value) co_return api::error(404, "not_found", "This brand is not saved.");
  co_return api::json_reply(*value);
}

Handled put_brand(api::AppState& state, const api::Caller&, api::Request& req, nlohmann::json body) {
  std::string id(req.param("id"));
  if (!is_brand_id(id)) co_return bad_id();
  // The document must carry the id it is stored under, compared byte for byte: a PUT to "acme"
  // whose body says "Acme" is refused. The object test guards the lookup, and the end test guards
  // the dereference.
  auto given = body.is_object() ? body.find("id") : body.end();
  if (!body.is_object() || given == body.end() || !given->is_string() || given->get_ref<const std::string&>() != id)
    co_return bad_id();
  // The body is known to be an object by now. An empty colors object passes; only its type is
  // checked.
  auto name = body.find("name");
  auto colors = body.find("colors");
  if (name == body.end() || !has_visible_text(*name) || colors == body.end() || !colors->is_object())
    co_return api::error(400, "invalid_brand", "A brand needs a name and colors.");
  // The limit applies to the indented text that is written, not to the request, so a compact body
  // under the limit can still be refused. Exactly kMaxBrandFile bytes is accepted.
  std::string bytes = json::write_pretty(body);
  if (bytes.size() > kMaxBrandFile) co_return api::error(413, "too_large", "This brand is too large to save.");
  Status<std::string> saved = Ok{};
  try {
    saved = co_await runtime::on_pool(*state.blocking, [&id, &bytes] { return write_brand(id, bytes); });
  } catch (const std::exception& e) { co_return api::error_owned(500, "save_failed", e.what()); }
  if (!saved) co_return api::error_owned(500, "save_failed", "Could not save the brand: " + saved.error());
  // Reached only after a successful write, so a failed save announces nothing. The reply is the
  // parsed body, not a fresh read of the file.
  api::announce_library_change(state);
  co_return api::json_reply(body);
}

Handled get_asset(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  std::string asset(req.param("asset"));
  // find_asset expects checked names. The rule allows no dot or slash, so "../x" is refused, and
  // so is "logo.png": the path names an asset without its extension.
  if (!is_brand_id(id) || !is_brand_id(asset)) co_return bad_id();
  auto found = find_asset(id, asset);
  if (!found) co_return api::error(404, "not_found", kNoAsset);
  auto bytes = co_await runtime::on_pool(*state.blocking, [&found] { return files::read_detailed(found->path); });
  if (!bytes) co_return api::error_owned(500, "read_failed", os_error::text(bytes.error().os_error));
  api::Reply reply;
  reply.body = std::move(*bytes);
  reply.set_header("Content-Type", std::string(found->mime));
  // If a browser opens the asset as a page of its own, this policy lets it run no script and load
  // nothing, while inline styles still apply.
  reply.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  // The browser may reuse its copy for an hour without asking, so an image replaced under the same
  // address can show up late; shared caches may not keep it.
  reply.set_header("Cache-Control", "private, max-age=3600");
  co_return reply;
}

Handled delete_asset_route(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  std::string asset(req.param("asset"));
  if (!is_brand_id(id) || !is_brand_id(asset)) co_return bad_id();
  // Two layers come back: an error means the removal failed (500), while a false value means there
  // was no file to remove (404). Only a real removal is announced.
  auto deleted = co_await runtime::on_pool(*state.blocking, [&] { return delete_asset(id, asset); });
  if (!deleted) co_return api::error_owned(500, "delete_failed", std::move(deleted).error());
  if (!*deleted) co_return api::error(404, "not_found", kNoAsset);
  api::announce_library_change(state);
  co_return api::json_reply({{"deleted", true}});
}

Handled put_asset(api::AppState& state, const api::Caller&, api::Request& req, records::api::AssetBody body) {
  std::string id(req.param("id"));
  std::string asset(req.param("asset"));
  if (!is_brand_id(id) || !is_brand_id(asset)) co_return bad_id();
  // Decoding comes before any disk work, so a bad data URL leaves the stored asset untouched. The
  // extension comes from the decoded image, never from the path, which is why the reply reports
  // it.
  auto image = decode_data_url(body.data_url);
  if (!image) co_return std::move(image).error();
  Status<std::string> saved = Ok{};
  try {
    saved =
        co_await runtime::on_pool(*state.blocking, [&] { return write_asset(id, asset, image->ext, image->bytes); });
  } catch (const std::exception& e) { co_return api::error_owned(500, "save_failed", e.what()); }
  if (!saved) co_return api::error_owned(500, "save_failed", "Could not save the image: " + saved.error());
  api::announce_library_change(state);
  co_return api::json_reply({{"ext", image->ext}});
}

// Stores nothing and announces nothing: the client gets the image back as a data URL.
Handled fetch(api::AppState& state, const api::Caller&, api::Request&, records::api::FetchBody body) {
  // The seams are made inside the awaited expression because fetch_image takes them by reference;
  // a temporary there lives until the whole fetch has ended.
  auto image = co_await fetch_image(body.url, web_fetch::system_seams(*state.blocking));
  if (!image) co_return std::move(image).error();
  co_return api::json_reply({{"dataUrl", std::move(*image)}});
}

}  // namespace

// "fetch" is itself a valid brand id, but the fixed path takes only POST and the {id} path only
// GET and PUT, so the two don't compete. Routes without a body_limit call keep the router's own
// limit.
void register_routes(api::Router& r) {
  r.get("/engine/v1/brands", list);
  r.post("/engine/v1/brands/fetch", fetch);
  r.get("/engine/v1/brands/{id}", get_brand);
  r.put("/engine/v1/brands/{id}", put_brand).body_limit(kBrandBodyLimit);
  r.get("/engine/v1/brands/{id}/assets/{asset}", get_asset).body_limit(kAssetBodyLimit);
  r.put("/engine/v1/brands/{id}/assets/{asset}", put_asset).body_limit(kAssetBodyLimit);
  r.del("/engine/v1/brands/{id}/assets/{asset}", delete_asset_route).body_limit(kAssetBodyLimit);
}

}  // namespace tessivar::brands_api
