// The release check: the account's token from the engine, then the
// download service with it. Every failure is the one sentence the page
// shows; the checks run in the order their texts are chosen.
#include "installs/installs.hpp"

#include "json/value.hpp"
#include "net/http_client.hpp"
#include "release/release.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace tessivar::installs {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// read_token gives this one text in three cases: a status outside 200 to 299, a body that is not
// an object, and an accessToken that is absent or not a string.
constexpr std::string_view kSignIn = "Sign in to Tessivar to install apps.";

// A member of that JSON type, else nothing.
std::optional<std::string> text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  // A key that is absent and one holding null or a number give the same empty result, so callers
  // have one case to handle. Without the type test, get would throw on a value that is not a
  // string.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What the second request needs, both taken from the engine's answer and kept only for one
// latest_release call.
struct Token {
  std::string access_token;
  std::string backend_url;
};

Result<Token, std::string> read_token(const net::HttpResponse& response) {
  // The status is judged before the body, so a 401 with a body that is not JSON gives the sign-in
  // text and not a parse error.
  if (response.status < 200 || response.status > 299) return Err(std::string(kSignIn));
  auto body = json::parse(response.body);
  if (!body) return Err(body.error().text());
  if (!body->is_object()) return Err(std::string(kSignIn));
  auto access = text_member(*body, "accessToken");
  if (!access) return Err(std::string(kSignIn));
  // Looked at only once there is an account token, so a user who is signed out is told to sign in
  // and not that the server is unknown.
  auto backend = text_member(*body, "backendUrl");
  if (!backend) return Err(std::string("The Engine did not report the Tessivar server."));
  while (backend->ends_with('/')) backend->pop_back();
  // The address has no slash at its end by now, because latest_release appends a path that begins
  // with one: "host//" has become "host".
  return Token{std::move(*access), std::move(*backend)};
}

// Tells three results apart: a release, a success without a value for 404, and an error text for
// the rest.
Result<std::optional<ReleaseInfo>, std::string> read_release(const net::HttpResponse& response) {
  switch (response.status) {
    case 200: break;
    case 403: {
      auto body = json::parse(response.body);
      // The is_object test must come first, since value throws on other JSON types. A body that
      // does not parse, or has no "error", gives a null here, which fails the string test below
      // and ends in the plain 403 text.
      const Json error = body && body->is_object() ? body->value("error", Json()) : Json();
      if (error.is_string() && error.get<std::string>() == "email_unverified")
        return Err(std::string("Verify your email address on the portal first."));
      return Err(std::string("Tessivar answered 403."));
    }
    case 404: return std::optional<ReleaseInfo>();
    case 503: return Err(std::string("Downloads are not available right now. Try again later."));
    default: return Err("Tessivar answered " + std::to_string(response.status) + ".");
  }
  auto parsed = json::parse(response.body);
  if (!parsed) return Err("The release answer is not valid: " + parsed.error().text());
  // Valid JSON that is not an object is read as an empty one, so an answer of [1] ends as "The
  // release has no version."
  const Json body = parsed->is_object() ? std::move(*parsed) : Json::object();
  ReleaseInfo release;
  auto version = text_member(body, "version");
  if (!version) return Err(std::string("The release has no version."));
  release.version = std::move(*version);
  // Notes and date may be missing and then stay empty; version, url and signature each end the
  // reading when absent.
  release.notes = text_member(body, "notes");
  release.pub_date = text_member(body, "pub_date");
  auto url = text_member(body, "url");
  if (!url) return Err(std::string("The release has no download link."));
  release.url = std::move(*url);
  auto signature = text_member(body, "signature");
  if (!signature) return Err(std::string("The release has no signature."));
  release.signature = std::move(*signature);
  return std::optional(std::move(release));
}

}  // namespace

asio::awaitable<Result<std::optional<ReleaseInfo>, std::string>> latest_release(std::string id,
                                                                                connect::ConnectTiming timing) {
  auto app = app_by_id(id);
  if (!app) co_return Err(std::string("Unknown app."));
  // Comes after the table lookup, so an unknown id never starts the engine.
  auto engine = co_await connect::ensure_running("hub", timing);
  if (!engine) co_return Err(std::move(engine).error());
  auto ex = co_await asio::this_coro::executor;

  auto engine_client = release::http_client(ex, kReleaseTimeout);
  if (!engine_client) co_return Err(std::move(engine_client).error());
  // The engine's secret opens only this request. The account's token it returns is what the second
  // request carries, to a different server.
  net::HttpRequest ask_token{.url = engine->base_url + "/engine/v1/account/token",
                             .headers = {{"Authorization", "Bearer " + engine->secret}, {"x-engine-api", "1"}},
                             .credentials = true};
  auto answered = co_await engine_client->send(std::move(ask_token));
  if (!answered) co_return Err("Could not reach Tessivar Engine: " + answered.error().message);
  auto token = read_token(*answered);
  if (!token) co_return Err(std::move(token).error());

  auto service_client = release::http_client(ex, kReleaseTimeout);
  if (!service_client) co_return Err(std::move(service_client).error());
  // The path takes the id from the table row, not the caller's text: "shellet" gives
  // "/downloads/apps/shellet/latest?platform=linux-x86_64" after the server's address.
  net::HttpRequest ask_release{.url = token->backend_url + "/downloads/apps/" + std::string(app->id) +
                                      "/latest?platform=" + std::string(kPlatform),
                               .headers = {{"Authorization", "Bearer " + token->access_token}},
                               .credentials = true};
  auto release = co_await service_client->send(std::move(ask_release));
  if (!release) co_return Err("Could not reach Tessivar: " + release.error().message);
  co_return read_release(*release);
}

}  // namespace tessivar::installs
