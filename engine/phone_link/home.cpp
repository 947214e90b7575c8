/*
 * Answers a paired phone's chat, wait and model-list requests, each behind check_access, and turns
 * the results into relay frames. A chat is dispatched through road_links; relay_answer then sends
 * one head and passes the body through ChunkRelay, relay_usage adds the usage event, and an end
 * frame closes it. Those two stages return false when nothing more may follow, so their order in
 * home_chat matters. Wait and model requests collect JSON from the engine and leave the shaping to
 * wait_view and models_result, which work on their arguments alone.
 */
#include "phone_link/home.hpp"

#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/message.hpp"
#include "base/failure.hpp"
#include "base/programs.hpp"
#include "base/result.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "crypto/uuid.hpp"
#include "gpu/gpu.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/state.hpp"
#include "road/links.hpp"
#include "road/request_tags.hpp"
#include "runtime/events.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

namespace tessivar::phone_link {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDeniedCode = "E_DENIED";
constexpr std::string_view kIoCode = "E_IO";
constexpr std::string_view kTooLargeCode = "E_TOO_LARGE";
constexpr std::string_view kTooLarge = "The message is too large.";
constexpr std::string_view kStopped = "The model stopped answering.";
constexpr std::string_view kNoAnswer = "The model did not answer.";
// Sent in the message field under E_DENIED, in place of the engine's own text.
constexpr std::string_view kNoModel = "no_model";
constexpr std::string_view kDefaultContentType = "text/event-stream";

// ---- replies ----

void send_result(const FrameSender& queue, const std::string& id, nlohmann::json result) {
  send_response(id, queue, std::move(result));
}

void send_error(const FrameSender& queue, const std::string& id, std::string_view code, std::string_view message) {
  send_response(id, queue, RpcError{code, message});
}

// Whether the task was stopped: a wait that completed as the stop came
// must not let one more frame out.
asio::awaitable<bool> stopped() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// ---- home.chat ----

// The upstream codes that reach the phone as a refusal, with their message.
constexpr std::array<std::string_view, 9> kRefusalCodes = {
    "sign_in_required", "insufficient_credits", "usage_limit",
    "not_supported",    "models_not_open",      "invalid_model_choice",
    "invalid_effort",   "model_unavailable",    "custom_endpoint_not_approved"};

// The code is a view and must point at one of the constants above; the message is owned, because
// the failure it came from is gone by the time it is sent.
struct PhoneError {
  std::string_view code;
  std::string message;
};

// What the phone is told of a refused answer: by the failure's code.
PhoneError phone_error(Failure failure) {
  // Both codes mean that no model can answer, so the phone gets one fixed word for them instead of
  // the failure's message.
  if (failure.code == "no_active_model" || failure.code == "runtime_not_installed")
    return {kDeniedCode, std::string(kNoModel)};
  if (std::find(kRefusalCodes.begin(), kRefusalCodes.end(), failure.code) != kRefusalCodes.end())
    return {kDeniedCode, std::move(failure.message)};
  // Any other code, the empty one included, is reported as an I/O error with the failure's message
  // kept.
  return {kIoCode, std::move(failure.message)};
}

// An error answer that is not the engine's own (an upstream's passed
// through): its error object's code and message where they are text; text
// that does not parse counts as null.
Failure passed_failure(std::uint16_t status, std::string_view body) {
  auto parsed = json::parse(body);
  const nlohmann::json& error =
      parsed ? json::member_or_null(*parsed, "error") : json::member_or_null(nullptr, "error");
  const std::string* code = json::string_member(error, "code");
  const std::string* message = json::string_member(error, "message");
  // A plain HTML error page, for example, ends up with an empty code and the default message,
  // which phone_error then turns into E_IO.
  return Failure{api::failure_kind(status), code != nullptr ? *code : std::string(),
                 message != nullptr ? *message : std::string(kNoAnswer)};
}

// The error answer, read up to kErrorAnswerCap; a body that breaks off
// gives what came before it.
asio::awaitable<std::string> read_error_answer(api::Reply& reply) {
  if (!reply.stream) co_return reply.body.substr(0, kErrorAnswerCap);
  std::string text;
  while (text.size() < kErrorAnswerCap) {
    auto piece = co_await reply.stream->next();
    if (!piece) break;
    // Takes only as much of the piece as still fits, so the text never grows past the cap and the
    // subtraction cannot wrap.
    text.append(*piece, 0, kErrorAnswerCap - text.size());
  }
  co_return text;
}

// The answer's pieces as rpc:chunk frames, cut at character boundaries:
// at most one unfinished character waits for the next piece.
class ChunkRelay {
 public:
  // Both arguments are kept as references and must outlive the relay. In home_chat they are the
  // queue parameter and the id inside `req`, which live in the coroutine's frame.
  ChunkRelay(const FrameSender& queue, const std::string& id) : queue_(queue), id_(id) {}

  // False when the queue is closed.
  bool piece(std::string_view bytes) {
    // New bytes join whatever was held back. If "é" (C3 A9) is split after "caf", the first call
    // sends "caf" and keeps C3; the second completes it with A9 and sends "é".
    carry_.append(bytes);
    std::string text;
    if (std::size_t tail = utf8::unfinished_tail(carry_)) {
      // The front is copied out before it is erased, which leaves just the unfinished bytes in the
      // carry.
      text = carry_.substr(0, carry_.size() - tail);
      carry_.erase(0, carry_.size() - tail);
    } else if (utf8::is_valid(carry_)) {
      // The exchange leaves the carry definitely empty; a plain move would leave its content
      // unspecified.
      text = std::exchange(carry_, {});
    } else {
      // The bytes are wrong rather than merely incomplete, so waiting for more would not help.
      // They are repaired now, as JSON text has to be valid UTF-8.
      text = utf8::make_valid(std::exchange(carry_, {}));
    }
    // A piece that holds only the start of a character sends no frame, uses no number and still
    // counts as success.
    return text.empty() || send(std::move(text));
  }
  // What is still held back, with U+FFFD for it.
  bool flush() { return carry_.empty() || send(utf8::make_valid(std::exchange(carry_, {}))); }

  bool send(std::string data) {
    if (!queue_.send(net::text_message({{"data", std::move(data)}, {"id", id_}, {"seq", seq_}, {"type", "rpc:chunk"}})))
      return false;
    // Numbers start at 0 and advance only once a frame is queued. The usage event goes through
    // send as well, so it takes the next number after the answer's last chunk.
    ++seq_;
    return true;
  }

 private:
  const FrameSender& queue_;
  const std::string& id_;
  std::uint64_t seq_ = 0;
  std::string carry_;
};

// The conversation when it is 1 to 80 bytes, else a fresh "phone-" id.
std::string run_id(const nlohmann::json& params) {
  // The limit is in bytes, not characters. The chosen id tags the request and later picks out its
  // usage event, so home_chat computes it once and passes it on.
  const std::string* conversation = json::string_member(params, "conversation");
  if (conversation != nullptr && !conversation->empty() && conversation->size() <= kMaxRunBytes) return *conversation;
  return "phone-" + crypto::uuid_v4();
}

// The view points into `params`, so it must be used before they change; without a device name it
// is empty.
std::string_view device_name(const nlohmann::json& params) {
  const std::string* name = json::string_member(json::member_or_null(params, "device"), "name");
  return name != nullptr ? std::string_view(*name) : std::string_view();
}

// Each value goes through set_header, so one that is not a valid header value is left out and the
// chat still runs. An empty model or effort counts as not chosen.
std::vector<api::Header> chat_headers(const nlohmann::json& params, const std::string& run, const std::string& label) {
  std::vector<api::Header> headers;
  set_header(headers, "x-engine-run", run);
  set_header(headers, "x-engine-label", label);
  if (const std::string* model = json::string_member(params, "model"); model != nullptr && !model->empty())
    set_header(headers, "x-engine-model", *model);
  if (const std::string* effort = json::string_member(params, "effort"); effort != nullptr && !effort->empty())
    set_header(headers, "x-engine-effort", *effort);
  return headers;
}

// The subscription also delivers other events and other runs' usage, so kind, shape and run must
// all match.
bool is_own_usage(const runtime::EngineEvent& event, const std::string& run) {
  if (event.kind != "usage.request" || !event.data.is_object()) return false;
  const std::string* booked = json::string_member(event.data, "run");
  return booked != nullptr && *booked == run;
}

// Written as a server-sent event, "data: " plus compact JSON; the blank line at the end closes the
// event.
std::string usage_event_text(const nlohmann::json& usage) {
  std::string text = "data: ";
  json::append_compact(text, {{"object", "tessivar.usage"}, {"usage", usage}});
  text += "\n\n";
  return text;
}

// The head and the answer's pieces; false when the chat ends here (a
// closed queue, a stop, or a broken body already told).
asio::awaitable<bool> relay_answer(const FrameSender& queue, const std::string& id, api::Reply& reply,
                                   ChunkRelay& chunks) {
  std::string content_type =
      road::header_text(reply.headers, "content-type").value_or(std::string(kDefaultContentType));
  // The head must be queued before any chunk. It is sent just once, with the answer's own status.
  if (!queue.send(net::text_message({{"headers", {{"content-type", std::move(content_type)}}},
                                     {"id", id},
                                     {"status", reply.status},
                                     {"type", "rpc:head"}})))
    co_return false;
  // A body that came whole passes through the same relay. The flush is needed because it, too, may
  // end inside a character.
  if (!reply.stream) co_return chunks.piece(reply.body) && chunks.flush();
  while (auto piece = co_await reply.stream->next()) {
    // Checked after each wait and before the piece is sent, so a stop that arrives during the wait
    // lets no further chunk out.
    if (co_await stopped()) co_return false;
    if (!chunks.piece(*piece)) co_return false;
  }
  if (co_await stopped()) co_return false;
  // The stream ends the same way whether it finished or broke, so this has to be asked after the
  // loop. On a break the held bytes are not flushed, and the error is the last frame.
  if (reply.stream->broke_off()) {
    send_error(queue, id, kIoCode, kStopped);
    co_return false;
  }
  co_return chunks.flush();
}

// The first usage event of `run` within `wait` as one more chunk; false
// when the chat ends here.
asio::awaitable<bool> relay_usage(runtime::EventSubscription& events, const std::string& run,
                                  std::chrono::milliseconds wait, ChunkRelay& chunks) {
  // A fixed point in time, set once: events of other runs do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto next = co_await events.read_until(deadline);
    if (co_await stopped()) co_return false;
    // Time ran out. Usage is an extra, so true lets home_chat still send its end frame.
    if (!next) co_return true;
    const auto* event = std::get_if<runtime::EngineEvent>(&*next);
    if (event == nullptr) co_return true;  // fell behind, or the bus closed
    if (is_own_usage(*event, run)) co_return chunks.send(usage_event_text(event->data));
  }
}

// ---- home.wait ----

const nlohmann::json& entries(const nlohmann::json& status, std::string_view key) {
  // Static, so that the returned reference stays valid; a missing or non-array list can then be
  // looped over like an empty one.
  static const nlohmann::json kNone = nlohmann::json::array();
  const nlohmann::json* list = json::member(status, key);
  return list != nullptr && list->is_array() ? *list : kNone;
}

// A whole number of at least 0, however the value was built.
std::optional<std::uint64_t> whole(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // The JSON library stores numbers built from signed C++ integers as signed. So 5 is accepted in
  // either form, while -1 and 2.5 give nothing.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

bool text_is(const nlohmann::json& object, std::string_view key, std::string_view expected) {
  const std::string* text = json::string_member(object, key);
  return text != nullptr && *text == expected;
}

// Only a missing or non-text member takes the fallback; an empty string is returned as it is.
std::string text_or(const nlohmann::json& object, std::string_view key, std::string fallback) {
  const std::string* text = json::string_member(object, key);
  return text != nullptr ? *text : std::move(fallback);
}

// The app alone is not enough: another chat from a phone has the same app but a different run.
bool is_own_lease(const nlohmann::json& entry, const std::string& conversation) {
  return text_is(entry, "app", kPhoneApp) && text_is(entry, "run", conversation);
}

nlohmann::json loading_view(const nlohmann::json& entry, const nlohmann::json& loading, std::uint64_t now) {
  std::string model = text_or(entry, "modelName", text_or(entry, "model", "the model"));
  nlohmann::json left;  // null without an estimate
  if (auto estimate = whole(json::member(loading, "estimateMs"))) {
    // Without a start time the loading counts as begun now, so the whole estimate is left.
    std::uint64_t since = whole(json::member(loading, "since")).value_or(now);
    // The sum saturates, so a huge estimate cannot wrap round to a time in the past.
    std::uint64_t ready = saturating::add(since, *estimate);
    // With since 1000 and an estimate of 5000, ready is 6000: at 4000 there are 2000 ms left, at
    // 7000 there are 0 instead of a wrapped difference.
    left = ready > now ? ready - now : 0;
  }
  return nlohmann::json{{"leftMs", std::move(left)}, {"model", std::move(model)}, {"state", "loading"}};
}

// Who holds the GPU, as the phone shows it.
std::string holder_phrase(const nlohmann::json* lease) {
  if (lease == nullptr) return "another job";
  const std::string* app = json::string_member(*lease, "app");
  if (app == nullptr) return {};
  if (*app == kPhoneApp) return "another chat from your phone";
  if (app->starts_with("app:")) {
    // The label of a connected app is shown when it has one; the raw app id is not shown to the
    // phone.
    std::string label = text_or(*lease, "label", {});
    return label.empty() ? "a connected app" : label;
  }
  if (*app == "hub") return "Hub";
  // Known programs go by their display name; an app that matches nothing is shown by its own id.
  if (const programs::FamilyApp* family = programs::family_app(*app)) return std::string(family->name);
  return *app;
}

std::string doing_phrase(const nlohmann::json& status, bool holding, bool any_active) {
  const std::string* owner = json::string_member(status, "owner");
  // Image and video work is named by kind and needs no model name.
  if (owner != nullptr && *owner == "image") return "is making an image";
  if (owner != nullptr && *owner == "video") return "is making a video";
  std::string model = text_or(status, "ownerModelName", text_or(status, "ownerModel", "its model"));
  // "May continue" is used only while the GPU is held with no lease active; once any lease is
  // active the holder "is answering".
  return (holding && !any_active ? "may continue with " : "is answering with ") + model;
}

// ---- home.models ----

nlohmann::json copied(const nlohmann::json& entry, std::initializer_list<const char*> keys) {
  nlohmann::json out = nlohmann::json::object();
  // Copies just the listed members and writes null for those missing, so every entry has the same
  // keys and nothing else from the source gets through.
  for (const char* key : keys) out[key] = json::member_or_null(entry, key);
  return out;
}

// The reply of "home.models": the result, or the refusal text.
using ModelsOutcome = Result<nlohmann::json, std::string>;
void send_models_reply(const std::string& id, const FrameSender& queue, ModelsOutcome outcome) {
  if (!outcome) {
    send_error(queue, id, kDeniedCode, outcome.error());
    return;
  }
  send_result(queue, id, std::move(*outcome));
}

}  // namespace

// A value that cannot stand in a header is dropped without an error, so callers may pass text from
// the phone unchecked.
void set_header(std::vector<api::Header>& headers, std::string_view name, std::string_view value) {
  if (api::is_header_value(value)) api::replace_header(headers, name, std::string(value));
}

// State, request and queue are taken by value because the coroutine outlives the call that starts
// it; `id` below refers into its own copy of the request.
asio::awaitable<void> home_chat(std::shared_ptr<api::AppState> state, RelayRequest req, FrameSender queue,
                                std::chrono::milliseconds usage_wait) {
  const std::string& id = req.id;
  if (auto refused = check_access(*state, req.params)) {
    send_error(queue, id, kDeniedCode, *refused);
    co_return;
  }
  const std::string label = clean_device_name(device_name(req.params));

  nlohmann::json body;
  if (req.params.is_object()) {
    // Moves only the body out. The other members stay in place, and run_id and chat_headers still
    // read them below.
    if (auto it = req.params.find("body"); it != req.params.end()) body = std::move(*it);
  }
  // Measured as the phone sent it, before stream is set.
  if (!body.is_object() || json::write_compact(body).size() > kChatBodyLimit) {
    send_error(queue, id, kTooLargeCode, kTooLarge);
    co_return;
  }
  // Overrides whatever the phone asked for, since the answer is relayed piece by piece.
  body["stream"] = true;
  const std::string run = run_id(req.params);
  std::vector<api::Header> headers = chat_headers(req.params, run, label);

  // Before the dispatch, so the request's own usage event cannot slip by.
  runtime::EventSubscription events = runtime::subscribe(state->events);
  api::Reply reply = co_await state->road_links->chat_completions(
      *state, api::Caller{std::string(kPhoneApp)}, "chat/completions", headers, json::write_compact(body));
  // Releases the parsed request, which can be large, before the long stretch of streaming.
  body = nullptr;
  if (co_await stopped()) co_return;

  // No head has gone out yet, so a refused chat ends with a single error response and no chunks.
  if (reply.status >= 400) {
    std::optional<Failure> failure;
    // The engine's own failure is used as it stands; only an answer without one has its body read
    // and parsed.
    if (reply.failure) {
      failure = *reply.failure;
    } else {
      std::string text = co_await read_error_answer(reply);
      if (co_await stopped()) co_return;
      failure = passed_failure(reply.status, text);
    }
    PhoneError error = phone_error(std::move(*failure));
    send_error(queue, id, error.code, error.message);
    co_return;
  }

  ChunkRelay chunks(queue, id);
  if (!co_await relay_answer(queue, id, reply, chunks)) co_return;
  // Dropped now: the road's guards book the usage and end the lease.
  reply = api::Reply();
  if (!co_await relay_usage(events, run, usage_wait, chunks)) co_return;
  // Reached only when both stages returned true, so an end frame never follows an error or a stop.
  queue.send(net::text_message({{"id", id}, {"type", "rpc:end"}}));
}

asio::awaitable<void> home_chat(std::shared_ptr<api::AppState> state, RelayRequest req, FrameSender queue) {
  co_await home_chat(std::move(state), std::move(req), std::move(queue), kUsageWait);
}

nlohmann::json wait_view(const nlohmann::json& status, const std::string& conversation, std::uint64_t now) {
  // Must come before the lookups: an empty id could otherwise match a lease whose run is empty.
  if (conversation.empty()) return nullptr;
  const nlohmann::json& active = entries(status, "active");
  for (const nlohmann::json& entry : active) {
    // The search goes on past own leases that are not loading; if none is, the queue below
    // decides.
    if (!is_own_lease(entry, conversation)) continue;
    const nlohmann::json* loading = json::member(entry, "loading");
    if (loading != nullptr && loading->is_object()) return loading_view(entry, *loading, now);
  }
  const nlohmann::json& queue = entries(status, "queue");
  auto waiting = std::find_if(queue.begin(), queue.end(),
                              [&](const nlohmann::json& entry) { return is_own_lease(entry, conversation); });
  // Neither loading nor queued means there is nothing to wait for, and the phone gets null.
  if (waiting == queue.end()) return nullptr;

  const nlohmann::json* holding_flag = json::member(status, "holding");
  // Anything but a true boolean counts as not holding.
  const bool holding = holding_flag != nullptr && holding_flag->is_boolean() && holding_flag->get<bool>();
  const nlohmann::json& recent = entries(status, "recent");
  const nlohmann::json* subject = nullptr;
  // Another's active lease is the best explanation for the wait, so it is preferred to one of this
  // conversation.
  auto other = std::find_if(active.begin(), active.end(),
                            [&](const nlohmann::json& entry) { return !is_own_lease(entry, conversation); });
  if (other != active.end()) {
    subject = &*other;
  } else if (!active.empty()) {
    subject = &active.front();
  } else if (holding && !recent.empty()) {
    // With nothing active but the GPU still held, the first recent entry stands for the holder. If
    // there is none either, holder_phrase gets null and says "another job".
    subject = &recent.front();
  }
  return {{"doing", doing_phrase(status, holding, !active.empty())},
          {"position", whole(json::member(*waiting, "position")).value_or(1)},
          {"state", "waiting"},
          {"who", holder_phrase(subject)}};
}

void home_wait(api::AppState& state, const std::string& id, const nlohmann::json& params, const FrameSender& queue) {
  if (auto refused = check_access(state, params)) {
    send_error(queue, id, kDeniedCode, *refused);
    return;
  }
  const std::string* conversation = json::string_member(params, "conversation");
  nlohmann::json status = gpu::status_json(gpu::snapshot(state.gpu));
  const std::uint64_t now = state.phone->now();
  // A missing conversation becomes the empty string, which wait_view answers with null; the reply
  // still has its "wait" member.
  send_result(queue, id, {{"wait", wait_view(status, conversation != nullptr ? *conversation : std::string(), now)}});
}

// Never suspends. The co_return makes it a coroutine, so it can be started in the same way as
// home_chat and home_models.
asio::awaitable<void> home_wait_request(std::shared_ptr<api::AppState> state, RelayRequest req, FrameSender queue) {
  home_wait(*state, req.id, req.params, queue);
  co_return;
}

nlohmann::json models_result(const nlohmann::json& choices, bool custom_approved, const nlohmann::json& llm_status) {
  const bool hub_is_custom = text_is(llm_status, "source", "custom");
  const nlohmann::json& active_custom = json::member_or_null(llm_status, "custom");
  // Stays null while the hub runs a local model, so no custom entry can be marked as default
  // below.
  const std::string* active_id = hub_is_custom ? json::string_member(active_custom, "id") : nullptr;

  nlohmann::json custom = nlohmann::json::array();
  // Without approval the custom list stays empty, even when models are saved.
  if (const nlohmann::json* saved = json::member(choices, "custom"); custom_approved && saved && saved->is_array()) {
    for (const nlohmann::json& e : *saved) {
      nlohmann::json entry = copied(e, {"choice", "model", "contextLength"});
      // The id is compared here but not copied, so the phone does not receive it.
      entry["hubDefault"] = active_id != nullptr && text_is(e, "id", *active_id);
      custom.push_back(std::move(entry));
    }
  }
  nlohmann::json local = nlohmann::json::array();
  if (const nlohmann::json* models = json::member(choices, "local"); models != nullptr && models->is_array()) {
    for (const nlohmann::json& e : *models) {
      nlohmann::json entry = copied(e, {"choice", "name", "vision", "contextLength", "loaded"});
      const nlohmann::json& flag = json::member_or_null(e, "hubDefault");
      // Replaces the copied flag, which may be null, with a real boolean. It is false for every
      // local model while the hub's source is custom, so the two lists never both show a default.
      entry["hubDefault"] = !hub_is_custom && flag.is_boolean() && flag.get<bool>();
      local.push_back(std::move(entry));
    }
  }
  nlohmann::json hub;
  if (hub_is_custom) {
    hub = {{"name", json::member_or_null(active_custom, "model")}, {"source", "custom"}};
  } else {
    // Reading the flag as a boolean relies on the loop above having written one into each entry.
    auto first =
        std::find_if(local.begin(), local.end(), [](const nlohmann::json& e) { return e.value("hubDefault", false); });
    // Without a marked local model the name falls back to the status. Indexing "name" is sound
    // because copied always writes that key.
    hub = {{"name", first != local.end() ? (*first)["name"] : json::member_or_null(llm_status, "model")},
           {"source", "local"}};
  }
  return {{"appDefault", json::member_or_null(json::member_or_null(choices, "appDefaults"), kPhoneApp)},
          {"custom", std::move(custom)},
          {"efforts", json::member_or_null(choices, "efforts")},
          {"hosted", json::member_or_null(choices, "hosted")},
          {"hub", std::move(hub)},
          {"local", std::move(local)}};
}

asio::awaitable<void> home_models(std::shared_ptr<api::AppState> state, RelayRequest req, FrameSender queue) {
  if (auto refused = check_access(*state, req.params)) {
    // The refusal is copied into an owned string, as the outcome carries its error by value.
    send_models_reply(req.id, queue, Err(std::string(*refused)));
    co_return;
  }
  nlohmann::json choices = co_await state->road_links->list_choices(*state);
  // Any status other than exactly "approved" hides the saved custom models.
  const bool approved = active_model::custom_access_status(*state->models) == "approved";
  nlohmann::json status = co_await state->road_links->llm_status(*state);
  send_models_reply(req.id, queue, models_result(choices, approved, status));
}

}  // namespace tessivar::phone_link
