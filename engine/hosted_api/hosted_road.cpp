/*
 * Carries one chat request to the hosted service and its answer back to the app. Path and task tag
 * are checked first, then the catalog, the account's token and the body, and the first check that
 * fails answers at once. The body is then rewritten and sent under a job guard, which moves into
 * the metered reply together with the client and the open stream. Failures are turned into an app
 * reply and announced through one shared lambda, except a body that is not a JSON object, which is
 * answered directly.
 */
#include "hosted_api/hosted_road.hpp"

#include "account/account.hpp"
#include "account/token.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "base/ascii.hpp"
#include "catalog_api/hosted_catalog.hpp"
#include "hosted_api/backend.hpp"
#include "hosted_api/refusal.hpp"
#include "json/value.hpp"
#include "road/answer_stream.hpp"
#include "road/metered_body.hpp"
#include "road/rewrite.hpp"
#include "road/usage_guard.hpp"
#include "usage/meter.hpp"
#include "usage/request.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace tessivar::hosted_api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kChatPath = "/models/hosted/v1/chat/completions";
constexpr std::size_t kTaskChars = 80;
// Only the connection has a limit: an answer takes as long as the model.
constexpr std::chrono::seconds kConnectLimit{20};

// An empty tag is refused, while an absent one never gets here. The tag later becomes a header
// value, so the narrow alphabet also keeps spaces and line breaks out of the request head.
bool valid_task(std::string_view task) {
  return !task.empty() && task.size() <= kTaskChars &&
         std::all_of(task.begin(), task.end(), [](char c) { return ascii::is_alnum_or(c, "-_"); });
}

// Entries that are not objects or have no string id are skipped, so one odd entry does not hide
// the rest. The type test must come before get_ref, which throws on another type.
bool offers(const nlohmann::json& list, std::string_view id) {
  auto models = list.find("models");
  if (models == list.end() || !models->is_array()) return false;
  return std::any_of(models->begin(), models->end(), [&](const nlohmann::json& m) {
    if (!m.is_object()) return false;
    auto it = m.find("id");
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == id;
  });
}

// A missing or non-boolean member counts as closed, and so does a list that is no object, since
// find then returns end.
bool is_open(const nlohmann::json& list) {
  auto open = list.find("open");
  return open != list.end() && open->is_boolean() && open->get<bool>();
}

}  // namespace

asio::awaitable<api::Reply> hosted_chat(api::AppState& state, const road::RequestTags& tags, std::string id,
                                        std::optional<std::string> effort, road::SessionNote note, std::string path,
                                        std::string body_bytes) {
  std::string model = "tessivar:" + id;
  // These tags are views: model has to stay a local of this coroutine, and the caller's tags,
  // taken by reference, must live until it finishes.
  RefusalTags refusal_tags{tags.app, tags.run, tags.label, tags.task, model};
  auto refused = [&](const HostedRefusal& r) { return refuse(state, refusal_tags, r); };

  if (path != "chat/completions")
    co_return refused(refusal(400, "not_supported", "Tessivar Models answer chat requests only."));
  if (tags.task && !valid_task(*tags.task))
    co_return refused(
        refusal(400, "invalid_task", "x-engine-task must be 1-80 letters, digits, dashes or underscores."));
  nlohmann::json list = co_await catalog_api::models(*state.hosted, state.account->config.backend_url);
  // Asked before the model lookup, so that a closed or unusable catalog is not reported as a model
  // that has disappeared.
  if (!is_open(list))
    co_return refused(
        refusal(409, "models_not_open",
                "Tessivar Models open soon. Pick a model on this computer or your own endpoint for now."));
  if (!offers(list, id))
    co_return refused(refusal(409, "model_unavailable",
                              "The Tessivar Models model picked for this session is not in the catalog anymore. Pick "
                              "another one."));
  auto token = co_await account::access_token(*state.account);
  if (!token) {
    if (token.error().kind == FailureKind::refused)
      co_return refused(refusal(401, "sign_in_required", "Sign in to Tessivar Hub to use Tessivar Models."));
    co_return refused(refusal_owned(502, "sign_in_failed", std::move(token).error().message));
  }

  auto parsed = json::parse(body_bytes);
  if (!parsed) co_return api::error(400, "invalid_request", "The body must be JSON.");
  nlohmann::json body = std::move(*parsed);
  if (!body.is_object()) co_return api::error(400, "invalid_request", "The body must be a JSON object.");
  // The hosted service takes every effort word, "max" included, as it is.
  road::rewrite_for_remote(body, id, effort);
  bool added_usage = usage::ask_stream_usage(body);
  // Measured after the rewrite, so the estimate fits the body that is sent and not the one the app
  // wrote.
  std::uint64_t estimate = usage::prompt_size(body);

  note();
  // Optional so that the error path can end the job early, while the success path moves it into
  // the reply.
  std::optional<runtime::ActivityGuard> job;
  job.emplace(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  auto built = net::ClientBuilder().connect_timeout(kConnectLimit).build(co_await asio::this_coro::executor);
  if (!built) co_return refused(refusal_owned(500, "engine_error", built.error().message));
  // On the heap because the client must outlive this coroutine: the answer is still being read
  // after the reply is returned.
  auto client = std::make_unique<net::HttpClient>(std::move(*built));

  net::HttpRequest request;
  request.method = "POST";
  request.url = backend_address(state, kChatPath);
  request.headers.push_back({"authorization", "Bearer " + *token});
  if (tags.task) request.headers.push_back({"x-tessivar-task", *tags.task});
  request.headers.push_back({"content-type", "application/json"});
  request.body = json::write_compact(body);
  auto stream = co_await client->open(std::move(request));
  if (!stream)
    co_return refused(
        refusal_owned(502, "tessivar_unreachable", "Could not reach Tessivar Models: " + stream.error().message));

  int status = stream->status();
  if (status >= 400) {
    // A body that cannot be read becomes an empty text, so the status alone still yields a
    // refusal.
    std::string text = (co_await road::read_whole(std::move(*stream))).value_or(std::string());
    // Capped before the narrowing cast, which would otherwise wrap: 65936 would turn into 400.
    HostedRefusal mapped = map_error(static_cast<std::uint16_t>(std::min(status, 0xFFFF)), text);
    // Ends the job before the refusal is published, not at the end of the coroutine.
    job.reset();
    co_return refused(mapped);
  }

  std::string type = road::passed_content_type(stream->headers());
  // Takes the content type before it is moved into the reply below.
  usage::StreamMeter meter(type, road::passed_status(status), added_usage, estimate);
  meter.expect_billing = true;
  auto guard = road::usage_guard_for(state, tags, model, road::source::Tessivar{}, std::move(meter));
  auto upstream = road::http_answer(std::move(client), std::move(*stream));
  co_return road::metered_reply(road::passed_status(status), std::move(type), std::move(upstream), std::move(guard),
                                std::move(*job));
}

}  // namespace tessivar::hosted_api
