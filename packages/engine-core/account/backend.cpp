#include "account/backend.hpp"

#include "account/account.hpp"
#include "account/token.hpp"
#include "json/value.hpp"
#include "net/body.hpp"
#include "net/http_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tessivar::account {

namespace asio = boost::asio;

namespace {

// Larger replies are read as no body at all; none of the backend's JSON
// replies comes near it.
constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

}  // namespace

asio::awaitable<Result<BackendAnswer, std::string>> backend_request(AccountStore& account, std::string_view method,
                                                                    std::string_view path,
                                                                    std::optional<nlohmann::json> body,
                                                                    BackendCall call) {
  auto token = co_await access_token(account);
  if (!token) {
    if (token.error().kind == FailureKind::refused) co_return Err(std::string(call.signed_out));
    co_return Err(std::move(token).error().message);
  }
  auto client = net::ClientBuilder().total_timeout(call.limit).build(co_await asio::this_coro::executor);
  if (!client) co_return Err(std::string(kUnreachable) + client.error().message);

  net::HttpRequest request;
  request.method = std::string(method);
  request.url = call.url ? std::move(*call.url) : account.config.backend_url + std::string(path);
  // The token travels in this header, so the client refuses plain http
  // to anything but loopback.
  request.headers.push_back({"Authorization", "Bearer " + *token});
  for (auto& [name, value] : call.headers) request.headers.push_back({std::move(name), std::move(value)});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::write_compact(*body);
  }
  auto opened = co_await client->open(std::move(request));
  if (!opened) co_return Err(std::string(kUnreachable) + opened.error().message);

  // Once the head is in, the status stands: a body that breaks off, comes
  // too late or is too large reads as none.
  BackendAnswer answer{opened->status(), nullptr};
  auto text = co_await net::read_body(*opened, net::BodyLimits{.max_bytes = kMaxReplyBytes});
  if (!text) co_return answer;
  if (auto parsed = json::parse(text->bytes)) answer.body = std::move(parsed).value();
  co_return answer;
}

std::optional<std::string> refusal_code(const nlohmann::json& body, bool in_message) {
  if (auto code = answer_text(body, "error")) return code;
  if (!in_message || !body.is_object()) return std::nullopt;
  auto message = body.find("message");
  if (message == body.end() || !message->is_object()) return std::nullopt;
  return answer_text(*message, "error");
}

}  // namespace tessivar::account
