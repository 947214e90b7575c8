/*
 * Serves the requests that start, stop and cancel dictation. A start builds its message, gets an
 * account token, puts itself in the slot and spawns the session, then replies with a stream of its
 * events. Two channels join session and reply: control values go in, events come out. Stop and
 * cancel requests reach the session through the slot alone.
 */
#include "dictation/routes.hpp"

#include "account/token.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "dictation/session.hpp"
#include "records/api/speech.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>

namespace tessivar::dictation {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxKeyterms = 50;
constexpr std::int64_t kSampleRate = 16000;

// The start message the session sends once the service lets it in.
nlohmann::json start_message(const std::string& app, const std::optional<records::api::StartBody>& body) {
  // Only the two languages the service takes; anything else is English.
  const bool turkish = body && body->language == "tr";
  nlohmann::json keyterms = nlohmann::json::array();
  if (body) {
    for (const std::string& term : body->keyterms) {
      // Counts the terms kept, so blank ones use up no place; a term is checked trimmed but sent
      // as it came.
      if (keyterms.size() == kMaxKeyterms) break;
      if (!utf8::trim_space(term).empty()) keyterms.push_back(term);
    }
  }
  return {{"app", app},
          {"keyterms", std::move(keyterms)},
          {"language", turkish ? "tr" : "en"},
          {"sampleRate", kSampleRate},
          {"type", "start"}};
}

asio::awaitable<api::Reply> start(api::AppState& state, const api::Caller& caller, api::Request&,
                                  std::optional<records::api::StartBody> body) {
  nlohmann::json message = start_message(caller.app, body);
  // Nothing has changed yet: a running session goes on untouched.
  auto token = co_await account::access_token(*state.account);
  if (!token) {
    if (token.error().kind == FailureKind::refused)
      co_return api::error(401, "sign_in_required", "Sign in to Tessivar Hub to use dictation.");
    co_return api::error_owned(502, "account_error", std::string(token.error().message));
  }

  const std::uint64_t id = state.dictation->next_id();
  auto [sender, receiver] = control_channel();
  // The slot gets a copy of the sender and the stream's guard the original, so the session hears
  // from both. Putting it here also tells the session before it to stop.
  state.dictation->put(ControlSender(sender), id);
  auto [events, stream_events] = queue_channel<DictationEvent>();

  spawn_session(co_await asio::this_coro::executor,
                session_task(std::move(message), state.shared_from_this(), std::move(*token), std::move(receiver),
                             std::move(events), id));

  // Moved into the stream below, so the activity lasts as long as the stream and not just this
  // call.
  runtime::ActivityGuard activity(state.lifecycle, runtime::ActivityGuard::Kind::Connection);
  api::Reply reply;
  reply.set_header("content-type", "text/event-stream");
  reply.set_header("cache-control", "no-cache");
  reply.stream = event_stream(std::move(stream_events), CancelGuard(std::move(sender)), std::move(activity));
  co_return reply;
}

asio::awaitable<api::Reply> stop(api::AppState& state, const api::Caller&, api::Request&) {
  // True means the signal was stored, not that the session has ended; with no session to take it
  // the reply holds false.
  co_return api::json_reply({{"stopped", state.dictation->signal(DictationControl::kStop)}});
}

asio::awaitable<api::Reply> cancel(api::AppState& state, const api::Caller&, api::Request&) {
  co_return api::json_reply({{"cancelled", state.dictation->signal(DictationControl::kCancel)}});
}

}  // namespace

void register_routes(api::Router& r) {
  r.post("/engine/v1/dictation", start);
  r.post("/engine/v1/dictation/stop", stop);
  r.post("/engine/v1/dictation/cancel", cancel);
}

}  // namespace tessivar::dictation
