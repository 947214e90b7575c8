// The answers to a handoff: accept, complete and reject by the receiving
// app, cancel by the sending one. Each changes the handoff under the store's
// lock and publishes and answers only after it is free.
#include "handoffs/routes.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "handoffs/store.hpp"
#include "library/store.hpp"
#include "runtime/events.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::handoffs {

namespace {

namespace asio = boost::asio;
using AnswerReply = asio::awaitable<api::Reply>;
using records::api::FinishBody;

constexpr std::size_t kLinkLabelChars = 200;
constexpr std::size_t kLinkTargetChars = 500;

enum class Answerer { Target, Source };

// A refusal's message, or the handoff as the answer left it.
using Outcome = Result<Handoff, std::string>;

bool only_pending(std::string_view status) { return status == kPending; }

struct AnswerRule {
  Answerer by;
  bool (*allowed)(std::string_view status);  // null: any status
};

// Lookup to copy under the store's lock: the caller, then the status, then
// the change; a handoff that leaves the open statuses drops its guard.
Outcome answer(api::AppState& state, const api::Caller& caller, std::string_view id, AnswerRule rule,
               const std::function<void(Handoff&)>& change) {
  return state.handoffs->with([&](HandoffMap& entries) -> Outcome {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return Err(std::string("This handoff is no longer available."));
    Handoff& h = it->second.handoff;
    if (rule.by == Answerer::Target && caller.app != h.target) {
      return Err(std::string("Only the receiving app can answer this handoff."));
    }
    if (rule.by == Answerer::Source && caller.app != h.source) {
      return Err(std::string("Only the sending app can cancel this handoff."));
    }
    if (rule.allowed != nullptr && !rule.allowed(h.status)) return Err("This handoff is " + h.status + ".");
    change(h);
    if (!is_open(h.status)) it->second.guard.reset();
    return h;
  });
}

// The last step of every answer: a refusal as 409, or the event and the
// handoff as it is now.
api::Reply finish_answer(api::AppState& state, Outcome outcome) {
  if (!outcome) return api::error_owned(409, "handoff_failed", std::move(outcome).error());
  publish_handoff(state, *outcome);
  return handoff_reply(std::move(*outcome));
}

// The links a completion's result names for the handoff's own items; each
// replaces an earlier one of the same item, app and target.
void record_links(api::AppState& state, const Handoff& h) {
  if (!h.result.is_object()) return;
  auto links = h.result.find("links");
  if (links == h.result.end() || !links->is_array()) return;
  for (const nlohmann::json& element : *links) {
    if (!element.is_object()) continue;
    auto item = element.find("item");
    if (item == element.end() || !item->is_string()) continue;
    const std::string& id = item->get_ref<const std::string&>();
    if (std::find(h.items.begin(), h.items.end(), id) == h.items.end()) continue;
    records::Link link{h.target, "Sent", std::nullopt, clock::unix_ms()};
    if (auto label = element.find("label"); label != element.end() && label->is_string()) {
      link.label = utf8::first_chars(label->get_ref<const std::string&>(), kLinkLabelChars);
    }
    if (auto target = element.find("target"); target != element.end() && target->is_string()) {
      link.target = std::string(utf8::first_chars(target->get_ref<const std::string&>(), kLinkTargetChars));
    }
    library::add_link(*state.library, id, std::move(link));
  }
}

AnswerReply accept_handoff(api::AppState& state, const api::Caller& caller, api::Request& req) {
  auto outcome = answer(state, caller, req.param("id"), {Answerer::Target, only_pending}, [](Handoff& h) {
    h.status = kAccepted;
    h.expires_at = clock::unix_ms() + kAnswerWindowMs;
  });
  co_return finish_answer(state, std::move(outcome));
}

AnswerReply complete_handoff(api::AppState& state, const api::Caller& caller, api::Request& req,
                             std::optional<FinishBody> body) {
  auto outcome = answer(state, caller, req.param("id"), {Answerer::Target, is_open}, [&](Handoff& h) {
    h.status = kDone;
    h.message = body ? std::move(body->message) : std::nullopt;
    h.result = body ? std::move(body->result) : nlohmann::json();
  });
  if (outcome) {
    record_links(state, *outcome);
    runtime::publish(state.events, "library.changed", nlohmann::json::object());
  }
  co_return finish_answer(state, std::move(outcome));
}

AnswerReply reject_handoff(api::AppState& state, const api::Caller& caller, api::Request& req,
                           std::optional<FinishBody> body) {
  auto outcome = answer(state, caller, req.param("id"), {Answerer::Target, nullptr}, [&](Handoff& h) {
    h.status = kRejected;
    h.message = body && body->message ? std::move(*body->message) : std::string("Declined.");
  });
  co_return finish_answer(state, std::move(outcome));
}

AnswerReply cancel_handoff(api::AppState& state, const api::Caller& caller, api::Request& req) {
  auto outcome =
      answer(state, caller, req.param("id"), {Answerer::Source, is_open}, [](Handoff& h) { h.status = kCancelled; });
  co_return finish_answer(state, std::move(outcome));
}

}  // namespace

void register_answer_routes(api::Router& r) {
  r.post("/engine/v1/handoffs/{id}/accept", accept_handoff);
  r.post("/engine/v1/handoffs/{id}/complete", complete_handoff);
  r.post("/engine/v1/handoffs/{id}/reject", reject_handoff);
  r.del("/engine/v1/handoffs/{id}", cancel_handoff);
}

}  // namespace tessivar::handoffs
