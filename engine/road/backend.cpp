/*
 * Builds backend addresses and turns a refusal into one status and one error object. A refusal
 * with a known code and message goes through refusal or refusal_owned. A service's answer goes
 * through map_error, which parses the text, and map_error_value, which fills in from the status
 * what the body lacks.
 */
#include "road/backend.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "json/value.hpp"
#include "road/answer_stream.hpp"

#include <optional>
#include <utility>

namespace tessivar::road {
namespace {

constexpr std::string_view kSignInAgain = "Sign in to Tessivar Hub again to use Tessivar Models.";
constexpr std::string_view kRefused = "Tessivar Models refused this request.";
constexpr std::string_view kNotAnswering = "Tessivar Models are not answering right now. Try again in a moment.";

// The code by the status as the service sent it, even one that is no HTTP
// status at all (1000 is still a server failure).
std::string_view code_for(std::uint16_t status) {
  if (status == 401 || status == 403) return "sign_in_required";
  if (status == 402) return "insufficient_credits";
  if (status == 429) return "rate_limited";
  if (status < 500) return "tessivar_error";
  return "tessivar_unavailable";
}

std::optional<std::string> non_empty_text(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json error_object(std::string_view code, std::string message) {
  return nlohmann::json{{"code", code}, {"message", std::move(message)}};
}

}  // namespace

std::string backend_address(const api::AppState& state, std::string_view path) {
  std::string_view base = state.account->config.backend_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

HostedRefusal refusal(std::uint16_t status, std::string_view code, std::string_view message) {
  return {status, error_object(code, std::string(message))};
}

HostedRefusal refusal_owned(std::uint16_t status, std::string_view code, std::string message) {
  return {status, error_object(code, std::move(message))};
}

HostedRefusal map_error(std::uint16_t status, std::string_view body_text) {
  auto parsed = json::parse(body_text);
  // Text that does not parse becomes null, which is no object, so code and message then come from
  // the status alone.
  return map_error_value(status, parsed ? *parsed : nlohmann::json());
}

HostedRefusal map_error_value(std::uint16_t status, const nlohmann::json& body) {
  HostedRefusal out;
  out.status = passed_status(status);
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end() && error->is_object() && error->contains("code")) {
      // Taken as it stands; the fields beside "error" in the body are dropped.
      out.error = *error;
      return out;
    }
  }
  // Here "error" may be the code itself: a 402 with {"error":"low","balance":3} gives code "low",
  // balance 3 and the kRefused message, while an empty "error" gives insufficient_credits.
  std::string code = non_empty_text(body, "error").value_or(std::string(code_for(status)));
  std::string message;
  // A 401 gets the engine's own text even over the body's message; a 403 shares the default code
  // but keeps the service's message.
  if (status == 401) {
    message = kSignInAgain;
  } else {
    message = non_empty_text(body, "message").value_or(std::string(status < 500 ? kRefused : kNotAnswering));
  }
  out.error = nlohmann::json::object();
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      if (key == "error" || key == "message" || key == "statusCode") continue;
      out.error[key] = value;
    }
  }
  // Set after the copy, so a top-level "code" in the body cannot replace the one chosen above.
  out.error["code"] = std::move(code);
  out.error["message"] = std::move(message);
  return out;
}

}  // namespace tessivar::road
