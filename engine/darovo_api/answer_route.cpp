// The user's answer to a flight that waits: handed to the flight's runner
// as one line, or refused by what the flight is doing.
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "darovo_api/darovo_api.hpp"
#include "records/api/automation.hpp"

namespace tessivar::darovo_api {

namespace {

api::Reply answer_reply(AnswerOutcome outcome) {
  switch (outcome) {
    case AnswerOutcome::NotFound: return api::error(404, "not_found", kNoFlight);
    case AnswerOutcome::NotWaiting: return api::error(409, "not_waiting", "This flight is not waiting for an answer.");
    case AnswerOutcome::NotRunning: return api::error(409, "not_running", "This flight is no longer running.");
    case AnswerOutcome::Sent: break;
  }
  return api::json_reply({{"ok", true}}, 202);
}

// The flight's id is looked up as given; its record is read from disk.
boost::asio::awaitable<api::Reply> post_answer(api::AppState& state, const api::Caller& caller, api::Request& req,
                                               records::api::AnswerBody body) {
  co_return co_await blocking_reply(state, [&] {
    return answer_reply(answer_flight(state, req.param("id"), body.step_id, body.answer, caller.app));
  });
}

}  // namespace

void register_answer_route(api::Router& r) {
  r.post("/engine/v1/darovo/flights/{id}/answer", post_answer).access(api::darovo_or_hub());
}

}  // namespace tessivar::darovo_api
