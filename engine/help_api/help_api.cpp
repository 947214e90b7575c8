/*
 * Passes Help questions and quota requests from local apps on to the hosted service. Both routes
 * go through call_hosted, which gets a token, then the device id, then an HTTP client, and stops
 * at the first that fails. read_answer turns the response into JSON or an error, and help_error
 * gives the service's failures the shape of the engine's own. A successful question also publishes
 * the quota found in its answer as an event.
 */
#include "help_api/help_api.hpp"

#include "account/account.hpp"
#include "account/backend.hpp"
#include "account/token.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/uuid.hpp"
#include "files/state_file.hpp"
#include "help_api/state.hpp"
#include "json/value.hpp"
#include "net/body.hpp"
#include "paths/paths.hpp"
#include "platform/machine_id.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <utility>

namespace tessivar::help_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotAvailable = "Help is not available right now. Try again in a moment.";
// Larger answers read as none; the service's answers come nowhere near.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// For calls that end without any status from the service: either no client could be made or the
// request itself failed.
api::ErrorReply unreachable(std::string_view why) {
  return api::error_owned(502, "tessivar_unreachable", std::string(account::kUnreachable) + std::string(why));
}

// The text of member `key` when it is a text that is not empty.
std::optional<std::string> filled_text(const nlohmann::json& answer, const char* key) {
  auto text = account::answer_text(answer, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Tries three sources in order: the machine's own id, the id stored under the home root, and a new
// random one that is stored for later runs. The stored file is not read while the machine gives an
// id.
std::string make_device_id() {
  std::optional<std::string> id = platform::machine_id();
  std::filesystem::path file = paths::home_root() / kDeviceFile;
  if (!id) {
    auto stored = files::read(file);
    // Trimming keeps a trailing newline in the file from changing the hash. A file holding only
    // white space counts as missing and leads to a new id.
    if (stored && !utf8::trim_space(*stored).empty()) id = std::string(utf8::trim_space(*stored));
  }
  if (!id) {
    id = crypto::uuid_v4_hyphenated();
    // Only into a home root that exists; a failure leaves the id for this
    // run alone.
    std::error_code ec;
    if (std::filesystem::is_directory(file.parent_path(), ec)) (void)files::write(file, *id);
  }
  // Only this salted hash, 64 hex digits long, leaves the function, so the service is not sent the
  // machine's raw id. Changing the salt would make every device look new.
  return crypto::hex(crypto::sha256(std::string(kDeviceSalt) + *id));
}

// Method and path are views, so their text must outlive the call until it is copied into the
// request.
struct HostedCall {
  std::string_view method;
  std::string_view path;
  std::chrono::milliseconds limit;
  std::optional<std::string> body;  // sent as JSON, unchanged
};

// The token first: a signed-out caller costs no device id and no call.
asio::awaitable<Result<nlohmann::json, api::ErrorReply>> call_hosted(api::AppState& state, HostedCall call) {
  auto token = co_await help_token(*state.account);
  if (!token) co_return Err(std::move(token).error());
  // Making the id can read and write a file, so it runs on the blocking pool and not on the
  // coroutine's own thread.
  const std::string* device = co_await runtime::on_pool(*state.blocking, [&state] { return &device_id(state); });
  auto client = state.help->client(co_await asio::this_coro::executor);
  if (!client) co_return Err(unreachable(client.error()));

  net::HttpRequest request;
  request.method = std::string(call.method);
  request.url = state.account->config.backend_url + std::string(call.path);
  request.headers.push_back({"Authorization", "Bearer " + *token});
  request.headers.push_back({"x-tessivar-device", *device});
  // The content type goes out only with a body, so the quota GET carries neither.
  if (call.body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::move(*call.body);
  }
  request.total_timeout = call.limit;
  co_return co_await read_answer(co_await (*client)->open(std::move(request)));
}

asio::awaitable<api::Reply> get_quota(api::AppState& state, const api::Caller&, api::Request&) {
  auto answer = co_await call_hosted(state, HostedCall{"GET", kQuotaPath, kQuotaLimit, std::nullopt});
  if (!answer) co_return std::move(answer).error();
  co_return api::json_reply(*answer);
}

// The size is checked before anything else, so a question that is too long costs no token and no
// call. A body of exactly kMaxQuestionBytes is still accepted.
asio::awaitable<api::Reply> post_ask(api::AppState& state, const api::Caller&, api::Request& request) {
  if (request.body.size() > kMaxQuestionBytes) co_return api::error(413, "too_large", "The question is too long.");
  auto answer = co_await call_hosted(state, HostedCall{"POST", kAskPath, kAskLimit, std::move(request.body)});
  if (!answer) co_return std::move(answer).error();
  // An answer that is no object or has no quota leaves this null, and the event is still
  // published. A failed call returns earlier and publishes nothing.
  nlohmann::json quota = nullptr;
  if (answer->is_object()) {
    if (auto it = answer->find("quota"); it != answer->end()) quota = *it;
  }
  runtime::publish(state.events, "help.usage", std::move(quota));
  co_return api::json_reply(*answer);
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/help/quota", get_quota).cancel_on_disconnect();
  // The route's default limit lets a question somewhat over the size reach
  // the handler, which refuses it with its own reply.
  r.post("/engine/v1/help/ask", post_ask).cancel_on_disconnect();
}

// Only a refusal means the user has to sign in, hence 401. Any other failure to get a token
// becomes a 502 with the account's own message, so an app does not ask for a sign-in that would
// not help.
asio::awaitable<Result<std::string, api::ErrorReply>> help_token(account::AccountStore& account) {
  auto token = co_await account::access_token(account);
  if (token) co_return std::move(*token);
  if (token.error().kind == FailureKind::refused)
    co_return Err(api::error(401, "sign_in_required", "Sign in to Tessivar Hub to ask Help in the cloud."));
  co_return Err(api::error_owned(502, "sign_in_failed", std::move(token).error().message));
}

asio::awaitable<Result<nlohmann::json, api::ErrorReply>> read_answer(Result<net::HttpStream, net::HttpError> sent) {
  if (!sent) co_return Err(unreachable(sent.error().message));
  // Once the head is in, the status stands: a body that breaks off or comes
  // too late reads as none.
  nlohmann::json answer = nullptr;
  // A body that is too large, breaks off or is not JSON leaves the answer null.
  auto text = co_await net::read_body(*sent, net::BodyLimits{.max_bytes = kMaxAnswerBytes});
  if (text) {
    if (auto parsed = json::parse(text->bytes)) answer = std::move(parsed).value();
  }
  // The status alone decides success: a 200 with an unreadable body succeeds with null, and a 503
  // with the same body still goes through help_error.
  if (sent->status() < 400) co_return answer;
  co_return Err(help_error(sent->status(), answer));
}

// Keeps the service's status and prefers its own code and message. A 429 with {"error": "used_up",
// "resetAt": 5} gives the code "used_up", the fallback message and the extra member resetAt. A 503
// whose answer is null gives "help_unavailable" and the fallback message.
api::ErrorReply help_error(int status, const nlohmann::json& answer) {
  nlohmann::json extra = nlohmann::json::object();
  if (answer.is_object()) {
    for (const auto& [key, value] : answer.items()) {
      // These three are taken up by the reply's own status, message and code; the rest is passed
      // on for the app to read.
      if (key != "statusCode" && key != "message" && key != "error") extra[key] = value;
    }
  }
  std::string code;
  if (auto own = filled_text(answer, "error")) code = std::move(*own);
  else if (status == 401) code = "sign_in_required";
  else if (status == 429) code = "help_limit";
  else code = status < 500 ? "help_error" : "help_unavailable";
  std::string message;
  // For a 401 the service's message is ignored, so the user is told what to do next.
  if (status == 401) message = "Sign in to Tessivar Hub again to ask Help in the cloud.";
  else message = filled_text(answer, "message").value_or(std::string(kNotAvailable));
  // Extra members named code or message give way to ours.
  extra.erase("code");
  extra.erase("message");
  api::ErrorReply reply = api::error_owned(static_cast<std::uint16_t>(status), code, std::move(message));
  // Left unset when nothing remains, so a plain error carries no empty object.
  if (!extra.empty()) reply.extra = std::move(extra);
  return reply;
}

// The maker is handed over and not called here; the help state decides when it runs.
const std::string& device_id(api::AppState& state) { return state.help->device_id(make_device_id); }

}  // namespace tessivar::help_api
