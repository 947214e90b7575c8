#include "account/plan.hpp"

#include "account/account.hpp"
#include "account/backend.hpp"
#include "account/token.hpp"
#include "json/record.hpp"

#include <optional>
#include <utility>

namespace tessivar::account {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSessionEnded = "Your session ended. Sign in again.";

// The backend's own words for a refusal: its "message", else an "error"
// text or an "error" object's "message".
std::optional<std::string> backend_message(const nlohmann::json& body) {
  if (auto message = answer_text(body, "message")) return message;
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  return answer_text(*error, "message");
}

}  // namespace

asio::awaitable<Result<nlohmann::json, std::string>> read_plan(AccountStore& state) {
  auto answer = co_await backend_request(state, "GET", kPlanPath, std::nullopt,
                                         {.limit = kPlanReadLimit, .signed_out = kSessionEnded});
  if (!answer) co_return Err(std::move(answer).error());
  if (answer->status < 200 || answer->status > 299) {
    co_return Err(backend_message(answer->body)
                      .value_or("Tessivar could not read your plan (HTTP " + std::to_string(answer->status) + ")."));
  }
  if (!answer->body.is_object()) co_return Err(std::string("Tessivar sent no plan for your account."));
  co_return std::move(answer->body);
}

bool keep_plan(AccountStore& state, const std::string& sub, std::uint64_t at, nlohmann::json record) {
  return state.session.with([&](AccountStore::Session& s) {
    if (!s.stored.profile || s.stored.profile->sub != sub) return false;
    s.plan = PlanRecord{sub, at, std::move(record)};
    // Best effort, as account.json: the record holds in memory, and the
    // next read writes it again.
    (void)state.plan_file.save(json::write_pretty(*s.plan));
    return true;
  });
}

}  // namespace tessivar::account
