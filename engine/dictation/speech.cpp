#include "dictation/speech.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "dictation/capture.hpp"
#include "dictation/gate.hpp"
#include "dictation/session.hpp"
#include "json/value.hpp"
#include "net/websocket.hpp"
#include "platform/audio_input.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <random>
#include <utility>

namespace tessivar::dictation {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCouldNotReach = "Could not reach Tessivar.";
constexpr std::string_view kCouldNotReachBecause = "Could not reach Tessivar: ";
constexpr std::string_view kSignInAgain = "Sign in to Tessivar Hub again to use dictation.";
constexpr std::string_view kMicrophoneStopped = "The microphone stopped.";
constexpr std::string_view kCutOff = "Dictation was cut off. Try again.";
constexpr std::string_view kLost = "Connection to Tessivar lost: ";
// The socket outlives a session's close frame this long at most: the
// session never waits for the service's answer, but the frame must leave.
constexpr auto kCloseLinger = std::chrono::seconds(5);

DictationFailure failure(std::string_view code, std::string message) {
  return DictationFailure{std::string(code), std::move(message)};
}

// How the cycle ends: the failure, if any, and whether a close frame goes
// first (after "done", the service's "error", a cancel and a stop before
// "ready"), with a last message before it (the cancel's); every other end
// drops the connection.
struct Ending {
  std::optional<DictationFailure> failure;
  bool close = false;
  std::optional<nlohmann::json> last = std::nullopt;
};

Ending closing(std::optional<nlohmann::json> last = std::nullopt) {
  return Ending{std::nullopt, true, std::move(last)};
}

// A source that is not listened to: it ends only by cancellation.
template <class T>
runtime::Task<T> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  throw boost::system::system_error(asio::error::operation_aborted);
}

runtime::Task<void> at(std::optional<Clock::time_point> when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when.value_or(Clock::time_point::max()));
  co_await timer.async_wait(asio::use_awaitable);
}

// Sends the last message, if any, and the close frame, and keeps the socket
// until they have left, the service answered, or the linger passed, on a
// task of its own: the session has ended by then, whatever the service does.
runtime::Task<void> close_quietly(net::WsReader reader, net::WsWriter writer, std::optional<nlohmann::json> last) {
  auto held = std::make_shared<std::optional<net::WsReader>>(std::move(reader));
  asio::steady_timer linger(co_await asio::this_coro::executor, kCloseLinger);
  // Dropping the reader tears the socket down, which ends a send or a close
  // still waiting for the service.
  linger.async_wait([held](const boost::system::error_code&) { held->reset(); });
  if (last) (void)co_await writer.send(net::text_message(*last));
  (void)co_await writer.send(net::WsFrame{net::WsFrame::Kind::kClose, {}, std::nullopt});
  linger.cancel();
}

// Sends the whole send buffer as one binary frame of little-endian 16-bit
// samples (nothing when empty) and empties it, even when the send fails.
// True when a frame went out.
runtime::Task<bool> flush_audio(std::vector<std::int16_t>& send, net::WsWriter& writer) {
  if (send.empty()) co_return false;
  std::string bytes;
  bytes.reserve(send.size() * 2);
  for (std::int16_t sample : send) {
    const auto u = static_cast<std::uint16_t>(sample);
    bytes += static_cast<char>(u & 0xff);
    bytes += static_cast<char>(u >> 8);
  }
  send.clear();
  (void)co_await writer.send(net::WsFrame{net::WsFrame::Kind::kBinary, std::move(bytes), std::nullopt});
  co_return true;
}

std::string message_type(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("type");
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// One running connection: the state of the main cycle and what each source
// does to it.
struct Connection {
  EventSender& events;
  StopSlot& stop_slot;
  const SpeechTiming& timing;
  std::string token;
  nlohmann::json start;
  net::WsWriter writer;
  AudioPath path;
  bool ready = false;
  bool stopping = false;
  Clock::time_point opened;
  Clock::time_point last_sent;
  Clock::time_point next_tick;
  Clock::time_point stopped_at;

  runtime::Task<void> send(const nlohmann::json& message) { (void)co_await writer.send(net::text_message(message)); }

  void relay(std::string type, nlohmann::json message) { events.send({std::move(type), std::move(message)}); }

  // Stopping with the service ready: the rest of the audio, then the stop
  // message; the service ends the session.
  runtime::Task<void> ask_to_finish() {
    stopping = true;
    stop_capture(stop_slot);
    (void)co_await flush_audio(path.send, writer);
    co_await send({{"type", "stop"}});
    stopped_at = Clock::now();
  }

  // The one wait that bounds the session: "ready" after the connection
  // opened, the service's end after a stop or "limit".
  std::optional<Clock::time_point> deadline() const {
    if (stopping) return stopped_at + timing.end_limit;
    if (!ready) return opened + timing.ready_limit;
    return std::nullopt;
  }

  std::optional<Ending> on_deadline() {
    stop_capture(stop_slot);
    if (stopping) return closing();
    return Ending{failure("unreachable", std::string(kCouldNotReach))};
  }

  runtime::Task<std::optional<Ending>> on_control(DictationControl value) {
    switch (value) {
      case DictationControl::kNothing: co_return std::nullopt;
      case DictationControl::kStop:
        if (!ready) {
          stopping = true;
          stop_capture(stop_slot);
          co_return closing();
        }
        co_await ask_to_finish();
        co_return std::nullopt;
      case DictationControl::kCancel: break;
    }
    stop_capture(stop_slot);
    co_return closing(nlohmann::json{{"type", "cancel"}});
  }

  runtime::Task<std::optional<Ending>> on_audio(std::optional<std::vector<float>> block) {
    if (!block) co_return Ending{failure("microphone", std::string(kMicrophoneStopped))};
    const auto now = Clock::now();
    take_audio(path, *block, now);
    if (ready && path.send.size() >= kStreamFrameSamples) {
      (void)co_await flush_audio(path.send, writer);
      last_sent = now;
    }
    if (auto level = level_event(path.meter, path.gate, now)) events.send(std::move(*level));
    co_await apply_silence_rule(now);
    co_return std::nullopt;
  }

  runtime::Task<void> apply_silence_rule(Clock::time_point now) {
    auto silence = silence_event(path.meter, ready, now, timing.silence_after);
    if (!silence) co_return;
    events.send(std::move(*silence));
    co_await ask_to_finish();
  }

  // Also the silence rule: once the microphone delivers nothing more (it
  // was unplugged), no audio comes to apply it.
  runtime::Task<void> on_tick() {
    const auto now = Clock::now();
    next_tick += timing.tick;
    if (next_tick <= now) next_tick = now + timing.tick;  // fallen behind: no burst of ticks
    co_await apply_silence_rule(now);
    if (stopping || now - last_sent < timing.keepalive_after) co_return;
    last_sent = now;
    co_await send({{"type", "keepalive"}});
  }

  runtime::Task<std::optional<Ending>> on_service(const net::WsEvent& event) {
    switch (event.kind) {
      case net::WsEvent::Kind::kText: co_return co_await on_message(event.data);
      case net::WsEvent::Kind::kBinary: co_return std::nullopt;
      case net::WsEvent::Kind::kClosed:
      case net::WsEvent::Kind::kEnded:
        stop_capture(stop_slot);
        if (stopping) co_return Ending{};
        co_return Ending{failure("closed", std::string(kCutOff))};
      case net::WsEvent::Kind::kFailed: break;
    }
    stop_capture(stop_slot);
    co_return Ending{failure("closed", std::string(kLost) + event.data)};
  }

  runtime::Task<std::optional<Ending>> on_message(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed) co_return std::nullopt;
    const std::string type = message_type(*parsed);
    if (type == "auth:required") {
      co_await send({{"token", token}, {"type", "auth"}});
    } else if (type == "auth:ok" || type == "auth:not_required") {
      co_await send(start);
    } else if (type == "auth:failed" || type == "auth:expired") {
      stop_capture(stop_slot);
      co_return Ending{failure("sign_in_required", std::string(kSignInAgain))};
    } else if (type == "ready") {
      const auto now = Clock::now();
      ready = true;
      path.meter.last_speech = now;
      (void)co_await flush_audio(path.send, writer);
      last_sent = now;
      next_tick = now + timing.tick;
      relay(type, std::move(*parsed));
    } else if (type == "partial" || type == "final") {
      relay(type, std::move(*parsed));
    } else if (type == "limit") {
      if (!stopping) stopped_at = Clock::now();
      stopping = true;
      stop_capture(stop_slot);
      relay(type, std::move(*parsed));
    } else if (type == "error" || type == "done") {
      stop_capture(stop_slot);
      relay(type, std::move(*parsed));
      co_return closing();
    }
    co_return std::nullopt;
  }
};

// The sources of one wait, in a fixed order; each wait handles those that
// completed starting from a random one, so none has priority.
enum Source : std::size_t { kControl, kAudio, kTick, kDeadline, kService, kSources };

std::size_t random_start() {
  thread_local std::minstd_rand pick{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, kSources - 1)(pick);
}

runtime::Task<std::optional<DictationFailure>> main_cycle(Connection& c, net::WsReader& reader, AudioReceiver& audio,
                                                          ControlReceiver& control) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const bool taking = !c.stopping;
    const bool ticking = c.ready && !c.stopping;
    auto [order, control_error, control_open, audio_error, block, tick_error, deadline_error, service_error, event] =
        co_await ex::make_parallel_group(
            asio::co_spawn(executor, taking ? control.changed() : never<bool>(), asio::deferred),
            asio::co_spawn(executor, taking ? audio.receive() : never<std::optional<std::vector<float>>>(),
                           asio::deferred),
            asio::co_spawn(executor, at(ticking ? std::optional(c.next_tick) : std::nullopt), asio::deferred),
            asio::co_spawn(executor, at(c.deadline()), asio::deferred),
            asio::co_spawn(executor, reader.next(), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)order;
    // Every source that completed is handled: a block or a message taken
    // together with the first would otherwise be lost.
    const std::array<bool, kSources> done = {!control_error, !audio_error, !tick_error, !deadline_error,
                                             !service_error};
    const std::size_t first = random_start();
    std::optional<Ending> ending;
    for (std::size_t i = 0; i < kSources && !ending; ++i) {
      const std::size_t source = (first + i) % kSources;
      if (!done[source]) continue;
      // What the stop turned off is no longer heard, even within this wait.
      switch (source) {
        case kControl:
          if (!c.stopping) ending = co_await c.on_control(control_open ? control.value() : DictationControl::kCancel);
          break;
        case kAudio:
          if (!c.stopping) ending = co_await c.on_audio(std::move(block));
          break;
        case kTick:
          if (c.ready && !c.stopping) co_await c.on_tick();
          break;
        case kDeadline: ending = c.on_deadline(); break;
        case kService: ending = co_await c.on_service(event); break;
      }
    }
    if (!ending) continue;
    if (ending->close)
      runtime::spawn(asio::make_strand(executor), close_quietly(std::move(reader), c.writer, std::move(ending->last)),
                     "dictation close");
    co_return std::move(ending->failure);
  }
}

}  // namespace

runtime::Task<std::optional<DictationFailure>> run_speech_connection(nlohmann::json start,
                                                                     std::shared_ptr<api::AppState> state,
                                                                     std::string token, ControlReceiver control,
                                                                     EventSender& events) {
  const DictationSettings settings = state->dictation->settings();
  const SpeechTiming& timing = settings.timing;
  StopSlot stop_slot;
  // Told to stop at every end; a second signal does nothing.
  struct StopAtEnd {
    StopSlot& slot;
    ~StopAtEnd() { stop_capture(slot); }
  } stop_at_end{stop_slot};

  auto microphone = settings.microphone ? settings.microphone() : platform::system_audio_input();
  auto capture = co_await runtime::on_pool(
      *state->blocking, [&] { return start_capture(std::move(microphone), stop_slot, timing.capture_wait); });
  if (!capture) co_return failure("microphone", std::move(capture).error());

  auto connection = co_await net::ws_connect(net::ws_address(state->account->config.backend_url, "/dictation"),
                                             {.limit = timing.connect_limit, .service = "the speech service"});
  if (!connection) {
    if (connection.error().code == net::kWsTimedOut) co_return failure("unreachable", std::string(kCouldNotReach));
    co_return failure("unreachable", std::string(kCouldNotReachBecause) + connection.error().message);
  }

  const auto now = Clock::now();
  Connection c{.events = events,
               .stop_slot = stop_slot,
               .timing = timing,
               .token = std::move(token),
               .start = std::move(start),
               .writer = connection->writer,
               .path = AudioPath(capture->format.rate, capture->format.channels, now),
               .opened = now,
               .last_sent = now,
               .next_tick = now + timing.tick,
               .stopped_at = now};
  net::WsReader reader = std::move(connection->reader);
  co_return co_await main_cycle(c, reader, capture->audio, control);
}

}  // namespace tessivar::dictation
