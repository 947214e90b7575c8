#include "gateway/chat.hpp"

#include "base/utf8.hpp"
#include "gateway/access.hpp"
#include "gateway/front.hpp"
#include "gateway/state.hpp"
#include "json/value.hpp"
#include "road/answer_stream.hpp"
#include "runtime/deadline.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <mutex>

namespace tessivar::gateway {

namespace asio = boost::asio;

namespace detail {
struct AnswerQueue {
  std::mutex mu;
  std::deque<ChatAnswer> messages;
  bool sender_gone = false;
  bool receiver_gone = false;
  runtime::Notify ready;  // one receiver: a permit is never lost
};
}  // namespace detail

AnswerSender::AnswerSender(std::shared_ptr<detail::AnswerQueue> queue) : queue_(std::move(queue)) {}

AnswerSender::~AnswerSender() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->sender_gone = true;
  }
  queue_->ready.notify_one();
}

bool AnswerSender::send(ChatAnswer message) const {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->receiver_gone) return false;
    queue_->messages.push_back(std::move(message));
  }
  queue_->ready.notify_one();
  return true;
}

AnswerReceiver::AnswerReceiver(std::shared_ptr<detail::AnswerQueue> queue) : queue_(std::move(queue)) {}

AnswerReceiver::~AnswerReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mu);
  queue_->receiver_gone = true;
  queue_->messages.clear();
}

asio::awaitable<std::optional<ChatAnswer>> AnswerReceiver::receive() {
  for (;;) {
    {
      std::lock_guard lock(queue_->mu);
      if (!queue_->messages.empty()) {
        ChatAnswer next = std::move(queue_->messages.front());
        queue_->messages.pop_front();
        co_return next;
      }
      if (queue_->sender_gone) co_return std::nullopt;
    }
    if (!co_await queue_->ready.wait()) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

std::pair<std::shared_ptr<AnswerSender>, AnswerReceiver> answer_channel() {
  auto queue = std::make_shared<detail::AnswerQueue>();
  return {std::make_shared<AnswerSender>(queue), AnswerReceiver(queue)};
}

void RequestSlot::release() {
  if (!store) return;
  std::shared_ptr<GatewayStore> owner = std::move(store);
  store.reset();
  std::shared_ptr<AnswerSender> sender;
  std::optional<runtime::TaskHandle> task;
  owner->record.with([&](GatewayRecord& r) {
    if (auto it = r.chat_senders.find(request_id); it != r.chat_senders.end()) {
      sender = std::move(it->second);
      r.chat_senders.erase(it);
    }
    if (auto it = r.chat_tasks.find(request_id); it != r.chat_tasks.end()) {
      task = std::move(it->second);
      r.chat_tasks.erase(it);
    }
    if (auto it = r.in_flight.find(client_id); it != r.in_flight.end() && it->second > 0) --it->second;
  });
  // Dropped after unlocking: the last sender wakes the receiver.
  sender.reset();
  if (finished) return;
  if (task) task->abort();
  if (owner->publish) owner->publish("gateway.cancel", {{"requestId", request_id}});
}

namespace {

// Releases the slot when its holder ends: finished when marked so, else
// the request is cancelled.
class HeldSlot {
 public:
  explicit HeldSlot(RequestSlot slot) : slot_(std::move(slot)) {}
  HeldSlot(HeldSlot&& other) noexcept : slot_(std::move(other.slot_)) { other.slot_.store.reset(); }
  HeldSlot& operator=(HeldSlot&&) = delete;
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
  AnswerBody(AnswerReceiver receiver, RequestSlot slot) : receiver_(std::move(receiver)), slot_(std::move(slot)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    for (;;) {
      std::optional<ChatAnswer> message = co_await receiver_.receive();
      if (!message || std::holds_alternative<answer::End>(*message)) {
        slot_.finish();
        co_return std::nullopt;
      }
      if (auto* chunk = std::get_if<answer::Chunk>(&*message)) {
        // An empty piece would end the chunked body early.
        if (chunk->bytes.empty()) continue;
        co_return std::move(chunk->bytes);
      }
      if (std::holds_alternative<answer::Error>(*message)) {
        broke_ = true;
        slot_.finish();
        co_return std::nullopt;
      }
    }
  }
  bool broke_off() const override { return broke_; }

 private:
  AnswerReceiver receiver_;
  HeldSlot slot_;
  bool broke_ = false;
};

constexpr std::string_view kNotObject = "The body must be a JSON object.";
constexpr std::string_view kNoMessages = "messages must be a non-empty array.";
constexpr std::string_view kNoAnswer = "The model did not answer.";
constexpr std::string_view kLate = "The model did not start answering in time.";

bool non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The first token member over the cap, as its refusal.
std::optional<api::Reply> over_cap(const nlohmann::json& body, std::uint64_t cap, const std::string& name) {
  for (const char* field : {"max_tokens", "max_completion_tokens"}) {
    auto it = body.find(field);
    if (it == body.end() || !non_negative_integer(*it) || it->get<std::uint64_t>() <= cap) continue;
    return api_error(400, "max_tokens_exceeded",
                     std::string(field) + " is " + json::write_compact(*it) + ", but " + name + " allows at most " +
                         std::to_string(cap) +
                         " tokens per answer. Ask for less, or raise the limit on the app page in your Tessivar "
                         "account.");
  }
  return std::nullopt;
}

api::Reply head_reply(const answer::Head& head, bool stream, std::unique_ptr<api::ReplyStream> body) {
  api::Reply reply;
  reply.status = road::passed_status(head.status);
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

std::unique_ptr<api::ReplyStream> answer_body(AnswerReceiver receiver, RequestSlot slot) {
  return std::make_unique<AnswerBody>(std::move(receiver), std::move(slot));
}

void publish_activity(const GatewayStore& store, const std::string& client_id, const std::string& name) {
  if (store.publish) store.publish("gateway.activity", {{"clientId", client_id}, {"name", name}, {"text", name + " is using your AI"}});
}

asio::awaitable<api::Reply> chat_completions(std::shared_ptr<GatewayStore> store, const api::Request& req,
                                             const std::optional<std::string>& origin) {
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
  if (utf8::count_chars(json::write_compact(*messages)) > limits.max_input_chars)
    co_return api_error(400, "context_length_exceeded",
                        "The messages are longer than " + std::to_string(limits.max_input_chars) + " characters.");
  body.erase("model");

  std::uint64_t cap = limits.max_output_ceiling;
  if (app.max_output_tokens && *app.max_output_tokens < cap) cap = *app.max_output_tokens;
  if (auto refused = over_cap(body, cap, app.name)) co_return std::move(*refused);
  if (app.max_output_tokens && !body.contains("max_tokens") && !body.contains("max_completion_tokens"))
    body["max_tokens"] = cap;
  auto stream_member = body.find("stream");
  bool stream = stream_member != body.end() && stream_member->is_boolean() && stream_member->get<bool>();

  auto admitted = admit_request(store, app.client_id, limits.concurrent_chat);
  if (!admitted) co_return std::move(admitted).error();
  HeldSlot slot(std::move(*admitted));
  const std::string& request_id = slot.get().request_id;

  auto channel = answer_channel();
  std::shared_ptr<AnswerSender>& sender = channel.first;
  AnswerReceiver& receiver = channel.second;
  store->record.with([&](GatewayRecord& r) { r.chat_senders[request_id] = sender; });
  if (const ChatHook* hook = store->chat_hook.get()) {
    runtime::TaskHandle task = (*hook)(GatewayChatRequest{app.client_id, app.name, std::move(body), sender});
    store->record.with([&](GatewayRecord& r) { r.chat_tasks[request_id] = std::move(task); });
  } else if (store->publish) {
    store->publish("gateway.chat",
                   {{"body", std::move(body)}, {"clientId", app.client_id}, {"requestId", request_id}, {"stream", stream}});
  }
  sender.reset();
  publish_activity(*store, app.client_id, app.name);

  auto deadline = std::chrono::steady_clock::now() + store->timing.chat_first_wait;
  auto first = co_await runtime::before(deadline, receiver.receive());
  if (!first) co_return api_error(504, "llm_timeout", kLate);
  if (!*first) {
    slot.finish();
    co_return api_error(502, "llm_unavailable", kNoAnswer);
  }
  ChatAnswer& message = **first;
  if (auto* error = std::get_if<answer::Error>(&message)) {
    slot.finish();
    co_return api_error(503, error->code.value_or("llm_unavailable"), error->message);
  }
  auto* head = std::get_if<answer::Head>(&message);
  if (head == nullptr) {
    slot.finish();
    co_return api_error(502, "llm_unavailable", kNoAnswer);
  }
  RequestSlot held = std::move(slot.get());
  slot.get().store.reset();
  co_return head_reply(*head, stream, answer_body(std::move(receiver), std::move(held)));
}

}  // namespace tessivar::gateway
