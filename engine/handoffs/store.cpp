/*
 * Ends handoffs that nobody answered, clears out old finished ones and turns handoffs into JSON.
 * The expiry task waits, sweeps the store and then publishes an event for each handoff that
 * expired. The sweep returns copies, so publishing happens after the store's lock is released.
 */
#include "handoffs/store.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "handoffs/targets.hpp"
#include "runtime/events.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace tessivar::handoffs {

namespace asio = boost::asio;

bool is_open(std::string_view status) { return status == kPending || status == kAccepted; }

std::vector<Handoff> sweep(HandoffStore& store, std::uint64_t now_ms) {
  return store.with([now_ms](HandoffMap& entries) {
    std::vector<Handoff> expired;
    for (auto it = entries.begin(); it != entries.end();) {
      Handoff& h = it->second.handoff;
      // A handoff is still open at exactly expires_at and expires one millisecond later.
      if (is_open(h.status) && h.expires_at < now_ms) {
        h.status = kExpired;
        h.message = app_display_name(h.target) + " did not answer in time.";
        // The entry stays listed after it expires, so the guard has to go now and not with the
        // entry.
        it->second.guard.reset();
        expired.push_back(h);
      }
      // Saturating: an expiresAt in the future counts as no age at all.
      std::uint64_t age = now_ms > h.expires_at ? now_ms - h.expires_at : 0;
      // A handoff expired just above is tested here too. With expires_at 1,000,000, a sweep at
      // 1,030,000 sees an age of 30,000 and keeps it. If the first sweep comes at 5,000,000, the
      // age is 4,000,000 and it expires and leaves in one pass, though its copy is still returned.
      if (!is_open(h.status) && age >= kKeepFinishedMs) {
        it = entries.erase(it);
        continue;
      }
      ++it;
    }
    return expired;
  });
}

// The coroutine holds the state for as long as it runs. Cancelling the wait throws out of the
// loop, which is its way to end.
asio::awaitable<void> expiry_task(std::shared_ptr<api::AppState> state, ExpiryTiming timing) {
  std::function<std::uint64_t()> now_ms = timing.now_ms ? std::move(timing.now_ms) : clock::unix_ms;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(timing.every);
    co_await timer.async_wait(asio::use_awaitable);
    for (const Handoff& h : sweep(*state->handoffs, now_ms())) publish_handoff(*state, h);
  }
}

// Written straight to text, because a nlohmann::json object would sort the keys.
api::Reply handoff_reply(Handoff handoff, std::uint16_t status) {
  return api::json_text_reply(status, json::write_compact(handoff));
}

nlohmann::json handoff_value(const Handoff& handoff) { return json::to_value(handoff); }

nlohmann::json handoffs_to_array(const std::vector<Handoff>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const Handoff& h : list) out.push_back(handoff_value(h));
  return out;
}

void publish_handoff(api::AppState& state, const Handoff& handoff) {
  nlohmann::json data;
  try {
    data = handoff_value(handoff);
  } catch (const std::exception&) {
    data = nullptr;  // the change stands; only its event goes without the value
  }
  runtime::publish(state.events, "handoff", std::move(data));
}

}  // namespace tessivar::handoffs
