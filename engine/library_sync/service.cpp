/*
 * Carries the backup's traffic to cloud storage over two channels. JSON calls go through
 * service_request on the user's account, while upload_object builds its own HTTP client and PUTs
 * an item's content to a URL the caller supplies. Failures come back as text or as an empty
 * optional, so callers check each result before going on. The path builders belong before
 * service_request: an id they reject must not be sent.
 */
#include "library_sync/service.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "json/members.hpp"
#include "library_sync/settings.hpp"
#include "library_sync/state.hpp"
#include "net/form.hpp"
#include "net/http_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <system_error>
#include <utility>

namespace tessivar::library_sync {

namespace asio = boost::asio;

namespace {

// Empty when the id cannot stand as one path segment. Otherwise folder "/uploads/" and tail
// "/commit" give the prefix, then "/uploads/", the segment and "/commit".
std::optional<std::string> segment_path(std::string_view folder, std::string_view object_id, std::string_view tail) {
  auto segment = net::outside_path_segment(object_id);
  if (!segment) return std::nullopt;
  return std::string(kStoragePrefix) + std::string(folder) + *segment + std::string(tail);
}

}  // namespace

// method and path are views, so their text must live until the co_await ends; a temporary string
// inside the awaited expression does. Signed out, the error is kSignedOut, which the delete routes
// compare against to show a fuller sentence.
asio::awaitable<Result<ServiceAnswer, std::string>> service_request(api::AppState& state, std::string_view method,
                                                                    std::string_view path,
                                                                    std::optional<nlohmann::json> body) {
  co_return co_await account::backend_request(*state.account, method, path, std::move(body),
                                              {.limit = state.library_sync->service_limit(), .signed_out = kSignedOut});
}

std::optional<std::string> object_path(std::string_view object_id) { return segment_path("/objects/", object_id, ""); }

std::optional<std::string> commit_path(std::string_view object_id) {
  return segment_path("/uploads/", object_id, "/commit");
}

// Any failure or status other than 200 leaves the record as it was and publishes nothing.
asio::awaitable<void> refresh_usage(api::AppState& state) {
  auto answer = co_await service_request(state, "GET", std::string(kStoragePrefix) + "/usage", std::nullopt);
  if (!answer || answer->status != 200) co_return;
  auto used = json::unsigned_member(answer->body, "usedBytes");
  auto limit = json::unsigned_member(answer->body, "limitBytes");
  state.library_sync->with([&](BackupRecord& r) {
    // A member missing from the answer keeps its last known value.
    r.used_bytes = used.value_or(r.used_bytes);
    r.limit_bytes = limit.value_or(r.limit_bytes);
  });
  publish_status(state);
}

// Takes its arguments by value, so the coroutine owns them while suspended. When both are given,
// file wins over bytes.
asio::awaitable<Status<std::string>> upload_object(std::optional<std::string> bytes, std::string url, std::string mime,
                                                   std::optional<std::filesystem::path> file,
                                                   std::chrono::milliseconds stall) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers = {
      {"x-ms-blob-type", "BlockBlob"}, {"x-ms-version", "2021-08-06"}, {"Content-Type", std::move(mime)}};
  request.credentials = true;
  if (file) {
    // Measured before anything is sent, so a missing file fails with the
    // system's own text; the client sends the size as Content-Length.
    std::error_code ec;
    (void)std::filesystem::file_size(*file, ec);
    if (ec) co_return Err(ec.message());
    request.upload_file = std::move(*file);
  } else if (bytes) {
    // An empty string still counts as bytes and goes out as an empty body; only nullopt is
    // refused.
    request.body = std::move(*bytes);
  } else {
    co_return Err(std::string("Nothing to upload."));
  }
  auto client = net::ClientBuilder().stall_timeout(stall).build(co_await asio::this_coro::executor);
  if (!client) co_return Err("Upload failed: " + client.error().message);
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return Err("Upload failed: " + answer.error().message);
  // Any 2xx counts as stored: 201 passes, 304 fails.
  if (answer->status < 200 || answer->status > 299)
    co_return Err("Upload failed (HTTP " + std::to_string(answer->status) + ").");
  co_return Ok{};
}

std::string upload_error_code(const nlohmann::json& body) {
  return account::refusal_code(body, true).value_or("upload_refused");
}

std::string commit_error_code(const nlohmann::json& body) {
  return account::refusal_code(body, false).value_or("upload_incomplete");
}

}  // namespace tessivar::library_sync
