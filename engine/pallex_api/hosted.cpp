/*
 * Talks to the hosted creation service and turns its answers into values the rest of the engine
 * can use. Authorised calls go through the account, while the model and voice lists are fetched
 * without a token; in both cases a status outside 200-299 becomes an error. The model list passes
 * through a cache shared by all requests, guarded by its own lock. Finished results are streamed
 * to a temporary file whose owner object deletes it unless ownership is passed on. The remaining
 * functions book, announce or report what a call cost or why it was refused.
 */
#include "pallex_api/hosted.hpp"

#include "account/account.hpp"
#include "account/backend.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/message.hpp"
#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/saturating.hpp"
#include "crypto/uuid.hpp"
#include "files/state_file.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "paths/paths.hpp"
#include "platform/private_dir.hpp"
#include "road/backend.hpp"
#include "road/usage_guard.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "usage/book.hpp"
#include "usage/counts.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

namespace tessivar::pallex_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotOpen = "Cloud images and videos open soon.";
constexpr std::string_view kNoCredits = "Not enough credits for this. Top up to keep going.";
constexpr std::string_view kRefused = "Tessivar refused this job.";
constexpr std::string_view kNoDownload = "Could not download the result: ";

// Tolerates any JSON: a value that is not an object, a missing key and a member that is not a
// string all give nullopt, so a malformed refusal cannot throw here.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A refusal as the job sees it: the service's code, and the two codes that
// get sentences of ours.
MediaError refused(int status, const nlohmann::json& body) {
  // Clamped before narrowing, so an odd status does not wrap into a believable one: 65936 becomes
  // 65535, where a bare cast would give 400.
  nlohmann::json error = road::map_error_value(static_cast<std::uint16_t>(std::clamp(status, 0, 65535)), body).error;
  MediaError out;
  out.code = text_member(error, "code");
  if (out.code == "media_not_open") {
    out.message = kNotOpen;
  } else if (out.code == "insufficient_credits") {
    out.message = kNoCredits;
  } else {
    out.message = text_member(error, "message").value_or(std::string(kRefused));
  }
  // Moved last, because the code and the message above are read out of the same object.
  out.detail = std::move(error);
  return out;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// An open GET of a hosted list: no token, no app. `status` is 0 when no
// answer came or it was not JSON.
struct ListFailure {
  int status = 0;
  std::string message;
};

asio::awaitable<Result<nlohmann::json, ListFailure>> get_open_list(api::AppState& state, std::string_view path) {
  auto client = net::ClientBuilder().total_timeout(kListLimit).build(co_await asio::this_coro::executor);
  if (!client) co_return Err(ListFailure{0, std::string(account::kUnreachable) + client.error().message});
  auto answer = co_await client->get(road::backend_address(state, path));
  if (!answer) co_return Err(ListFailure{0, std::string(account::kUnreachable) + answer.error().message});
  // Only the status is set here; status_text writes the sentence, since it knows which list was
  // asked for.
  if (!is_success(answer->status)) co_return Err(ListFailure{answer->status, {}});
  auto list = json::parse(answer->body);
  if (!list) co_return Err(ListFailure{0, list.error().text()});
  co_return std::move(list).value();
}

// Status 0 means the failure already has its own text. With 503 and "the voices" the result is
// "Could not read the voices (HTTP 503)."
std::string status_text(std::string_view what, const ListFailure& failure) {
  if (failure.status == 0) return failure.message;
  return "Could not read " + std::string(what) + " (HTTP " + std::to_string(failure.status) + ").";
}

// The error_code overload keeps a failed removal from throwing, which matters because the
// destructor and the noexcept move assignment call this.
void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// A threshold and not a cap: a batch is written once it has reached 1 MiB, so it can run over by
// part of its last chunk.
constexpr std::size_t kWriteBatch = std::size_t{1} << 20;

}  // namespace

std::optional<nlohmann::json> MediaModelCache::fresh() const {
  std::lock_guard lock(mu_);
  // A list exactly 60 seconds old is already stale. The empty check comes first because
  // fetched_at_ means nothing until a list has been stored.
  if (!list_ || now_() - fetched_at_ >= kModelsFreshFor) return std::nullopt;
  // Returns a copy made under the lock, so the caller may change or move it while other requests
  // store a new list.
  return *list_;
}

void MediaModelCache::store(nlohmann::json list) {
  auto now = now_();
  std::lock_guard lock(mu_);
  // List and time change under one lock, so a reader never pairs a new list with an old time.
  list_ = std::move(list);
  fetched_at_ = now;
}

asio::awaitable<Result<nlohmann::json, MediaError>> hosted_request(api::AppState& state, std::string method,
                                                                   std::string path, std::optional<std::string> app,
                                                                   std::optional<nlohmann::json> body) {
  account::BackendCall call{.limit = kCallLimit, .signed_out = kSignedOut, .url = road::backend_address(state, path)};
  if (app) call.headers.emplace_back("x-tessivar-app", std::move(*app));
  auto answer = co_await account::backend_request(*state.account, method, path, std::move(body), std::move(call));
  if (!answer) {
    std::string message = std::move(answer).error();
    std::optional<std::string> code;
    // The failure is plain text, so the signed-out case is recognised by comparing it with the
    // sentence passed in as `signed_out`. Any other failure at this point goes without a code.
    if (message == kSignedOut) code = "sign_in_required";
    co_return Err(MediaError{std::move(message), std::move(code), nullptr});
  }
  if (!is_success(answer->status)) co_return Err(refused(answer->status, answer->body));
  co_return std::move(answer->body);
}

asio::awaitable<Result<nlohmann::json, MediaError>> hosted_models(api::AppState& state) {
  // No lock spans the check and the store, so requests that find the list stale together each
  // fetch it, and the last one to store wins.
  if (auto cached = state.media_models->fresh()) co_return std::move(*cached);
  auto list = co_await get_open_list(state, "/media/models");
  if (!list) co_return Err(MediaError{status_text("the cloud models", list.error()), std::nullopt, nullptr});
  state.media_models->store(*list);
  co_return std::move(list).value();
}

bool is_featured(const nlohmann::json& entry) {
  const nlohmann::json* featured = json::member(entry, "featured");
  // The type is checked before the value is read: "true" as a string or the number 1 does not
  // count.
  return featured != nullptr && featured->is_boolean() && featured->get<bool>();
}

asio::awaitable<Result<nlohmann::json, std::string>> hosted_voices(api::AppState& state) {
  auto list = co_await get_open_list(state, "/media/voices");
  if (!list) co_return Err(status_text("the voices", list.error()));
  co_return std::move(list).value();
}

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& other) noexcept {
  // Without this check, assigning an object to itself would delete the file it still names.
  if (this == &other) return *this;
  if (!path_.empty()) remove_quietly(path_);
  // Emptying the other path leaves one owner per file; otherwise both destructors would remove it.
  path_ = std::exchange(other.path_, {});
  return *this;
}

DownloadedFile::~DownloadedFile() {
  // An empty path marks an object that was moved from and has nothing left to remove.
  if (!path_.empty()) remove_quietly(path_);
}

asio::awaitable<Result<DownloadedFile, std::string>> download_result(api::AppState& state, std::string address) {
  // The address is checked before a client exists, so a refused one causes no connection.
  if (auto allowed = net_guard::check_url(address, net_guard::kCreationDownload); !allowed)
    co_return Err(std::string(kNoDownload) + allowed.error());
  auto client = net_guard::client_builder(net_guard::kCreationDownload)
                    .total_timeout(kDownloadLimit)
                    .build(co_await asio::this_coro::executor);
  if (!client) co_return Err(std::string(kNoDownload) + client.error().message);
  net::HttpRequest request;
  request.url = std::move(address);
  auto stream = co_await client->open(std::move(request));
  if (!stream) co_return Err(std::string(kNoDownload) + stream.error().message);
  if (!is_success(stream->status()))
    co_return Err("Could not download the result (HTTP " + std::to_string(stream->status()) + ").");
  // An announced size over the limit is refused before any file is made. A header that is missing
  // or not a number is no failure: the count in the loop below still applies.
  if (auto length = net::find_header(stream->headers(), "content-length")) {
    if (auto announced = ascii::parse_u64(*length); announced && *announced > kMaxResultBytes)
      co_return Err(std::string(kTooBig));
  }

  const fs::path folder = paths::home_root() / kDownloadFolder;
  // A random name per download keeps parallel downloads from meeting in the same file.
  const fs::path part = folder / (crypto::uuid_v4() + ".part");
  auto made = co_await runtime::on_pool(*state.blocking, [&]() -> Result<platform::Fd, std::string> {
    if (auto ready = platform::ensure_private_dir(folder); !ready) return Err(os_error::text(ready.error()));
    auto fd = platform::create_fresh_file(part, files::kFileMode);
    if (!fd) return Err(os_error::text(fd.error()));
    return std::move(*fd);
  });
  if (!made) co_return Err(std::string(kNoDownload) + made.error());
  // From here on the file goes with `file` on every way out but success.
  DownloadedFile file(part);
  // Declared after `file`, so on an early return the descriptor is destroyed before the file is
  // removed.
  platform::Fd fd = std::move(*made);
  std::uint64_t received = 0;
  // The pieces go to the pool about 1 MiB at a time: each trip there and
  // back wakes two threads, which on a busy machine costs more than writing.
  std::vector<std::string> batch;
  std::size_t batched = 0;
  for (bool ended = false; !ended;) {
    auto chunk = co_await stream->read();
    if (!chunk) co_return Err(std::string(kNoDownload) + chunk.error().message);
    // An empty optional is the end of the body, as opposed to a failed read, which has just
    // returned.
    ended = !*chunk;
    if (!ended) {
      // Counted before it is written: a body with no announced length stops
      // at the first byte past the limit.
      received = saturating::add(received, std::uint64_t((*chunk)->size()));
      if (received > kMaxResultBytes) co_return Err(std::string(kTooBig));
      batched += (*chunk)->size();
      batch.push_back(std::move(**chunk));
      // Chunks of 400,000 bytes bring the batch to 400,000, 800,000 and then 1,200,000, which
      // passes 1,048,576 and is written. The end of the body skips this test, so a smaller
      // remainder is written too.
      if (batched < kWriteBatch) continue;
    }
    // The loop waits for the write before it reads on, so `batch` is not touched from two threads
    // and the pieces reach the file in order.
    auto written = co_await runtime::on_pool(*state.blocking, [&]() -> Status<std::string> {
      for (const std::string& piece : batch) {
        if (auto one = files::write_all(fd.get(), piece); !one) return one;
      }
      return Ok{};
    });
    if (!written) co_return Err(std::string(kNoDownload) + written.error());
    batch.clear();
    batched = 0;
  }
  // Closing is the flush: a write the kernel deferred fails here.
  int closed = co_await runtime::on_pool(*state.blocking, [&] { return ::close(fd.release()) == 0 ? 0 : errno; });
  if (closed != 0) co_return Err(std::string(kNoDownload) + os_error::text(closed));
  // The move empties the local object's path, so its destructor leaves the finished file to the
  // caller.
  co_return std::move(file);
}

void put_credits_header(api::Reply& reply, std::string value) {
  reply.set_header("x-tessivar-credits", std::move(value));
}

std::string media_label(std::string_view model_id) { return "media:" + std::string(model_id); }

void record_media_credits(api::AppState& state, const std::string& app, const std::string& label,
                          const nlohmann::json& report) {
  usage::record(*state.usage, app, std::nullopt, label, usage::Measured::reported({}),
                usage::UsageCost::credit_milli(road::credit_milli(report).value_or(0)));
}

void publish_hosted_usage(api::AppState& state, const std::string& app, const std::string& label, double credits,
                          const nlohmann::json& report) {
  // JSON has no NaN or infinity, so credits that are not finite are sent as null.
  runtime::publish(state.events, "hosted.usage",
                   {{"app", app},
                    {"model", label},
                    {"credits", std::isfinite(credits) ? nlohmann::json(credits) : nlohmann::json()},
                    {"source", json::member_or_null(report, "source")},
                    {"included", json::member_or_null(report, "included")}});
}

void publish_hosted_refused(api::AppState& state, const std::string& app, const std::string& label,
                            const nlohmann::json& detail) {
  runtime::publish(state.events, "hosted.refused", {{"app", app}, {"model", label}, {"error", detail}});
}

api::ErrorReply detailed_error(std::uint16_t status, std::string code, std::string message,
                               const nlohmann::json& detail) {
  api::ErrorReply reply = api::error_owned(status, code, std::move(message));
  // A null detail, as from a call that got no answer, adds no members, and the reply has just its
  // code and message.
  if (detail.is_object()) reply.extra = detail;
  return reply;
}

}  // namespace tessivar::pallex_api
