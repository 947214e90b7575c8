/*
 * Carries one chat request from the access check to a streamed reply, holding one slot on the way.
 * The body is checked before the slot is taken; then the runner's first answer races a deadline
 * and a gateway reset. The slot waits in a HeldSlot until the head arrives and then moves into the
 * AnswerBody that relays the pieces. The slot's store pointer marks who must release it, so a
 * handover has to leave the old holder's pointer null. A release not marked finished also
 * publishes gateway.cancel.
 */
#include "gateway/chat.hpp"

#include "base/utf8.hpp"
#include "gateway/access.hpp"
#include "gateway/front.hpp"
#include "gateway/state.hpp"
#include "json/value.hpp"
#include "runtime/hop.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>
#include <variant>

namespace tessivar::gateway {

namespace asio = boost::asio;

// The store pointer doubles as the "still held" mark. It is cleared before anything else, so a
// second call, such as the destructor's after finish(), does nothing. The local copy keeps the
// store alive through the calls below.
void RequestSlot::release() {
  if (!store) return;
  std::shared_ptr<GatewayStore> owner = std::move(store);
  store.reset();
  owner->end_chat(client_id, request_id);
  if (finished) return;
  if (owner->publish) owner->publish("gateway.cancel", {{"requestId", request_id}});
}

namespace {

// Releases the slot when its holder ends: finished when marked so, else
// the request is cancelled.
class HeldSlot {
 public:
  explicit HeldSlot(RequestSlot slot) : slot_(std::move(slot)) {}
  // The source must end with a null store, or both destructors would release the same request.
  HeldSlot(HeldSlot&& other) noexcept : slot_(std::move(other.slot_)) { other.slot_.store.reset(); }
  // A member-wise assignment would overwrite the held slot without releasing its request.
  HeldSlot& operator=(HeldSlot&&) = delete;
  // Covers every way out of the holder, including a coroutine destroyed in the middle of a wait.
  ~HeldSlot() { slot_.release(); }
  void finish() {
    slot_.finished = true;
    slot_.release();
  }
  RequestSlot& get() { return slot_; }

 private:
  RequestSlot slot_;
};

class AnswerBody : public api::ReplyStream {
 public:
  AnswerBody(std::unique_ptr<road::AnswerStream> answer, RequestSlot slot)
      : slot_(std::move(slot)), answer_(std::move(answer)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    while (answer_) {
      // Three results: none is the normal end, an item that tests false is a broken answer, and
      // otherwise it holds a piece. After either end answer_ is null, so a further call returns
      // none again.
      std::optional<road::AnswerItem> item = co_await answer_->next();
      if (!item || !*item) {
        broke_ = item.has_value();
        // The answer's guards (booking, lease, job) end before the slot.
        answer_.reset();
        // A read the app's leaving cancelled is no end: the drop that
        // follows releases the slot unfinished.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
          co_return std::nullopt;
        // A broken answer counts as finished too: it has already ended, so there is nothing left
        // to cancel.
        slot_.finish();
        co_return std::nullopt;
      }
      // An empty piece would end the chunked body early.
      if ((*item)->empty()) continue;
      co_return std::move(**item);
    }
    co_return std::nullopt;
  }
  // Settled before next() returns its final none, which by itself does not tell a normal end from
  // a break.
  bool broke_off() const override { return broke_; }
  // A reset of the gateway ends the body unfinished: the server drops it
  // as when the app leaves.
  runtime::Notify* ended_by() override { return slot_.get().reset.get(); }

 private:
  // Declared after the slot, so a drop ends the answer first.
  HeldSlot slot_;
  std::unique_ptr<road::AnswerStream> answer_;
  bool broke_ = false;
};

constexpr std::string_view kNotObject = "The body must be a JSON object.";
constexpr std::string_view kNoMessages = "messages must be a non-empty array.";
constexpr std::string_view kNoAnswer = "The model did not answer.";
constexpr std::string_view kLate = "The model did not start answering in time.";

// What the wait for the first answer met: the runner's outcome, the time
// limit, or a reset of the gateway.
enum class Cut { kLate, kReset };
using FirstAnswer = std::variant<std::optional<ChatOutcome>, Cut>;

asio::awaitable<FirstAnswer> race_first(std::chrono::steady_clock::time_point deadline, runtime::Notify& reset,
                                        asio::awaitable<std::optional<ChatOutcome>> step) {
  using namespace asio::experimental::awaitable_operators;
  // The deadline is a point in time fixed by chat_completions, so the hop to the strand counts
  // against the wait instead of extending it.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The index follows the written order: 0 the runner, 1 the timer, 2 the reset. The first to
  // succeed cancels the others, but the operator returns only once they have ended, so a runner
  // slow to react to its cancellation delays the reply.
  auto first = co_await (std::move(step) || timer.async_wait(asio::use_awaitable) || reset.wait());
  if (first.index() == 1) co_return Cut::kLate;
  if (first.index() == 2) co_return Cut::kReset;
  co_return std::move(std::get<0>(first));
}

// The runner's outcome, unless the limit or a reset came first; the runner
// is cancelled then. On a strand of its own, as runtime::before, so the
// winner's cancellation of the others never meets a handler being installed
// on another thread.
asio::awaitable<FirstAnswer> first_answer(std::chrono::steady_clock::time_point deadline, runtime::Notify& reset,
                                          asio::awaitable<std::optional<ChatOutcome>> step) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await runtime::run_on(strand, race_first(deadline, reset, std::move(step)));
}

// The JSON library keeps integers as signed or unsigned, hence two tests. over_cap relies on this
// before reading the value as unsigned, where a negative number would turn into a huge one.
bool non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The first token member over the cap, as its refusal.
std::optional<api::Reply> over_cap(const nlohmann::json& body, std::uint64_t cap, const std::string& name) {
  for (const char* field : {"max_tokens", "max_completion_tokens"}) {
    auto it = body.find(field);
    // A value equal to the cap passes: with a cap of 4096, 4096 is accepted and 4097 refused.
    if (it == body.end() || !non_negative_integer(*it) || it->get<std::uint64_t>() <= cap) continue;
    return api_error(400, "max_tokens_exceeded",
                     std::string(field) + " is " + json::write_compact(*it) + ", but " + name + " allows at most " +
                         std::to_string(cap) +
                         " tokens per answer. Ask for less, or raise the limit on the app page in your Tessivar "
                         "account.");
  }
  return std::nullopt;
}

api::Reply head_reply(const ChatHead& head, bool stream, std::unique_ptr<api::ReplyStream> body) {
  api::Reply reply;
  reply.status = road::passed_status(head.status);
  // Without a content type from the runtime, the app's own stream wish picks the default. One that
  // fails gateway_visible is left out, not replaced.
  if (!head.content_type) {
    reply.set_header("content-type", stream ? "text/event-stream" : "application/json");
  } else if (gateway_visible(*head.content_type)) {
    reply.set_header("content-type", *head.content_type);
  }
  reply.set_header("cache-control", "no-cache");
  reply.stream = std::move(body);
  return reply;
}

}  // namespace

std::unique_ptr<api::ReplyStream> answer_body(std::unique_ptr<road::AnswerStream> answer, RequestSlot slot) {
  return std::make_unique<AnswerBody>(std::move(answer), std::move(slot));
}

void publish_activity(const GatewayStore& store, const std::string& client_id, const std::string& name) {
  if (store.publish)
    store.publish("gateway.activity", {{"clientId", client_id}, {"name", name}, {"text", name + " is using your AI"}});
}

// req, origin and run are references used across suspension points, so the caller must keep them
// alive until the coroutine ends. The access check comes first and counts the request, so one with
// a malformed body still uses up a place in the rate window.
asio::awaitable<api::Reply> chat_completions(std::shared_ptr<GatewayStore> store, const api::Request& req,
                                             const std::optional<std::string>& origin, const ChatRunner& run) {
  auto access = check_access(*store, req, origin, "chat");
  if (!access) co_return std::move(access).error();
  const RegistryApp& app = access->app;
  const RegistryLimits& limits = access->limits;

  auto parsed = json::parse(req.body);
  if (!parsed || !parsed->is_object()) co_return api_error(400, "invalid_request", kNotObject);
  nlohmann::json body = std::move(*parsed);
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty())
    co_return api_error(400, "invalid_request", kNoMessages);
  // Measures the messages as compact JSON, keys and punctuation included, not just their text:
  // [{"role":"user","content":"hi"}] counts as 32 characters.
  if (utf8::count_chars(json::write_compact(*messages)) > limits.max_input_chars)
    co_return api_error(400, "context_length_exceeded",
                        "The messages are longer than " + std::to_string(limits.max_input_chars) + " characters.");
  body.erase("model");

  std::uint64_t cap = limits.max_output_ceiling;
  // The smaller limit wins: with a ceiling of 8192, an app limit of 2000 gives 2000, and one of
  // 10000 gives 8192.
  if (app.max_output_tokens && *app.max_output_tokens < cap) cap = *app.max_output_tokens;
  if (auto refused = over_cap(body, cap, app.name)) co_return std::move(*refused);
  // Only an app with its own limit gets a default written in; otherwise a request that names no
  // limit goes to the runner without one.
  if (app.max_output_tokens && !body.contains("max_tokens") && !body.contains("max_completion_tokens"))
    body["max_tokens"] = cap;
  auto stream_member = body.find("stream");
  // Used only for the reply's default content type; the member itself stays in the body as sent.
  bool stream = stream_member != body.end() && stream_member->is_boolean() && stream_member->get<bool>();

  auto admitted = admit_request(store, app.client_id, limits.concurrent_chat);
  if (!admitted) co_return std::move(admitted).error();
  // From here each return releases the slot, as cancelled unless finish() was called first.
  HeldSlot slot(std::move(*admitted));
  // Published after admission, so a request refused for lack of a slot is not shown as activity.
  publish_activity(*store, app.client_id, app.name);

  auto deadline = std::chrono::steady_clock::now() + store->timing.chat_first_wait;
  // The reset is passed by reference; the slot's shared pointer keeps it alive during the wait.
  FirstAnswer met = co_await first_answer(deadline, *slot.get().reset,
                                          run(GatewayChatRequest{app.client_id, app.name, std::move(body)}));
  // Both leave the slot unfinished: the request is cancelled.
  if (const Cut* cut = std::get_if<Cut>(&met)) {
    if (*cut == Cut::kLate) co_return api_error(504, "llm_timeout", kLate);
    co_return api_error(502, "llm_unavailable", kNoAnswer);
  }
  auto& first = std::get<0>(met);
  if (!first) {
    // The runner has returned by itself, so the slot ends as finished and no gateway.cancel goes
    // out; the same holds for a failed outcome below.
    slot.finish();
    co_return api_error(502, "llm_unavailable", kNoAnswer);
  }
  ChatOutcome& outcome = *first;
  if (!outcome) {
    slot.finish();
    const Failure& error = outcome.error();
    std::string code = error.code.empty() ? std::string("llm_unavailable") : error.code;
    if (error.kind == FailureKind::conflict) co_return final_error(503, code, error.message);
    co_return api_error(503, code, error.message);
  }
  // Hands the slot on without releasing it. The HeldSlot is destroyed when this coroutine returns,
  // and with a store left in it the request would be cancelled just as its answer starts to
  // stream.
  RequestSlot held = std::move(slot.get());
  slot.get().store.reset();
  std::unique_ptr<road::AnswerStream> answer = std::move(outcome->body);
  co_return head_reply(*outcome, stream, answer_body(std::move(answer), std::move(held)));
}

}  // namespace tessivar::gateway
