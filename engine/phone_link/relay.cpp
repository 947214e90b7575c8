/*
 * Keeps a WebSocket session with the relay while the link is switched on and an account is signed
 * in. An outer loop runs one session after another, with waits that grow after failures and reset
 * after a clean end. Within a session one coroutine waits on engine events, timers, the wake
 * signal and the socket together, and passes requests to handlers found by method name. Answers go
 * into a queue that a separate writer task drains to the socket. The queue ends when its senders
 * are gone, so a session closes by aborting its tasks, dropping its sender and waiting briefly for
 * the writer.
 */
#include "phone_link/relay.hpp"

#include "account/account.hpp"
#include "account/token.hpp"
#include "api/app_state.hpp"
#include "base/version.hpp"
#include "files/log.hpp"
#include "json/value.hpp"
#include "net/redact.hpp"
#include "phone_link/darovo.hpp"
#include "phone_link/home.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/state.hpp"
#include "phone_link/status.hpp"
#include "runtime/deadline.hpp"
#include "runtime/events.hpp"
#include "runtime/hop.hpp"
#include "runtime/latch.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace tessivar::phone_link {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace relay_detail {

constexpr std::string_view kSignInFirst = "Sign in to Tessivar Hub first.";
constexpr std::string_view kSignInAgain = "Sign in to Tessivar Hub again.";
constexpr std::string_view kCouldNotReach = "Could not reach Tessivar: ";
constexpr std::string_view kLost = "Connection to Tessivar lost: ";
constexpr std::string_view kClosedByRelay = "Tessivar closed the connection.";
constexpr std::string_view kClosedWithout = "Connection to Tessivar closed.";
constexpr std::string_view kNoPingAnswer = "no answer to a ping";
// The close code the writer ends with.
constexpr std::uint16_t kNormalClose = 1000;

#ifdef TESSIVAR_TEST_HOOKS
// The test binary's stand-in methods.
std::mutex test_methods_mu;
// Guarded by test_methods_mu. The built-in table is searched first, so an entry here cannot
// replace an engine method.
std::vector<RelayMethod> test_methods;
#endif

// The engine's methods; their handlers come with the features they serve.
const std::vector<RelayMethod>& methods() {
  // The mode decides how dispatch treats a handler: tracked ones can be cancelled, inline ones are
  // awaited in the frame cycle, untracked ones are started and let go. dispatch passes three
  // arguments, so home_chat here is the overload without usage_wait.
  static const std::vector<RelayMethod> table = {
      {"home.chat", RunMode::kTracked, home_chat},
      {"home.wait", RunMode::kInline, home_wait_request},
      {"home.models", RunMode::kUntracked, home_models},
  };
  return table;
}

// Returns a copy, so the caller needs no lock on the test table afterwards.
std::optional<RelayMethod> find_method(std::string_view name) {
  for (const RelayMethod& m : methods()) {
    if (m.name == name) return m;
  }
#ifdef TESSIVAR_TEST_HOOKS
  std::lock_guard lock(test_methods_mu);
  for (const RelayMethod& m : test_methods) {
    if (m.name == name) return m;
  }
#endif
  return std::nullopt;
}

// How a connection ended: no error, or the sentence for the user.
struct Ending {
  // Without an error task_loop resets its backoff; with one it logs and publishes the sentence and
  // waits longer.
  std::optional<std::string> error;
};

// What one connection knows, owned by run_session and used by reference in the frame cycle. Only
// the connection's own coroutine touches it, so it has no lock; spawned request tasks get a clone
// of the sender instead.
struct Session {
  std::shared_ptr<api::AppState> state;
  asio::any_io_executor tasks;  // where request tasks run
  std::string user_id;
  std::string token;
  std::string link_id;
  std::string name;
  FrameSender sender;
  // Tracked tasks by request id. One replaced under the same id can no
  // longer be cancelled, but still ends with the connection.
  std::map<std::string, runtime::TaskHandle> in_flight;
  std::vector<runtime::TaskHandle> replaced;
  // Set by "link:ok"; until then a needed push stays pending.
  bool linked = false;
  bool push_needed = false;
  // When the oldest ping that nothing has followed yet went out.
  std::optional<SteadyClock::time_point> ping_unanswered;
  // The reader's count when that ping went out; a different count later means something has
  // arrived since.
  std::uint64_t heard_at_ping = 0;
};

// A missing member and one that is not a string both read as empty, which dispatch takes as no id.
std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void push_darovo_state(Session& s) { phone_link::push_darovo_state(*s.state, s.user_id, s.sender); }

// A request without an id is dropped silently, as no answer could be matched to it. An unknown
// method does get an answer, so the phone is not left waiting.
asio::awaitable<void> dispatch(Session& s, const nlohmann::json& frame) {
  RelayRequest req;
  req.id = text_member(frame, "id");
  if (req.id.empty()) co_return;
  req.method = text_member(frame, "method");
  auto params = frame.find("params");
  // Missing params reach the handler as JSON null.
  req.params = params == frame.end() ? nlohmann::json() : *params;
  // The Darovo methods share one inline handler, given the method's name.
  if (is_darovo_method(req.method)) {
    darovo_request(*s.state, req.id, req.method, req.params, s.sender);
    co_return;
  }
  auto method = find_method(req.method);
  if (!method) {
    s.sender.send(net::text_message(unsupported_answer(req.id)));
    co_return;
  }
  // Inline handlers hold up the frame cycle until they return.
  if (method->mode == RunMode::kInline) {
    co_await method->run(s.state, std::move(req), s.sender);
    co_return;
  }
  // Copied because the request is moved into the handler, while the id is still needed as the map
  // key.
  std::string id = req.id;
  auto handle = runtime::spawn_abortable(s.tasks, method->run(s.state, std::move(req), s.sender.clone()),
                                         "phone request " + std::string(method->name));
  // The handle is not kept, so neither "rpc:cancel" nor the end of the connection aborts this
  // task.
  if (method->mode == RunMode::kUntracked) co_return;
  // The map gets a copy of the handle, so the original is still whole if the id is taken. When "7"
  // arrives twice, the first task moves to the replaced ones and a cancel of "7" stops the second.
  auto [it, inserted] = s.in_flight.try_emplace(id, handle);
  if (!inserted) {
    s.replaced.push_back(std::move(it->second));
    it->second = std::move(handle);
  }
}

// Sends no answer of its own. An id that is unknown or already swept out is ignored.
void cancel(Session& s, const nlohmann::json& frame) {
  auto id = frame.find("id");
  if (id == frame.end() || !id->is_string()) return;
  auto it = s.in_flight.find(id->get<std::string>());
  if (it == s.in_flight.end()) return;
  it->second.abort();
  s.in_flight.erase(it);
}

// One text frame from the relay; an ending when it ends the connection.
asio::awaitable<std::optional<Ending>> handle_text(Session& s, const std::string& text) {
  // Text that is not a JSON object is ignored, as is an unknown type; neither ends the connection.
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  const nlohmann::json& frame = *parsed;
  const std::string type = text_member(frame, "type");
  // The handshake runs in this order: the relay asks for the token, accepts it, gets the hello
  // with this computer's id and name, then answers "link:ok" or "link:refused".
  if (type == "auth:required") {
    s.sender.send(net::text_message({{"token", s.token}, {"type", "auth"}}));
  } else if (type == "auth:ok" || type == "auth:not_required") {
    s.sender.send(net::text_message(
        {{"linkId", s.link_id}, {"name", s.name}, {"type", "link:hello"}, {"version", std::string(kEngineVersion)}}));
  } else if (type == "auth:failed") {
    co_return Ending{std::string(kSignInAgain)};
  } else if (type == "auth:expired") {
    // An expired sign-in is a clean end: task_loop starts a new session after the short wait, and
    // that session asks for an access token again.
    co_return Ending{};
  } else if (type == "link:ok") {
    // When this changes the status, its "phone.changed" event also comes back through the frame
    // cycle's subscription and marks another push.
    publish_changed(*s.state, true, std::nullopt);
    s.linked = true;
    push_darovo_state(s);
  } else if (type == "link:refused") {
    std::string reason = "unknown";
    if (auto it = frame.find("reason"); it != frame.end() && it->is_string()) reason = it->get<std::string>();
    co_return Ending{"Tessivar refused this computer (" + reason + ")."};
  } else if (type == "rpc:cancel") {
    cancel(s, frame);
  } else if (type == "rpc:request") {
    co_await dispatch(s, frame);
  }
  co_return std::nullopt;
}

// Text and binary frames are no ending; the frame cycle handles the text and passes over the
// binary.
std::optional<Ending> ending_of(const net::WsEvent& event) {
  switch (event.kind) {
    case net::WsEvent::Kind::kClosed: return Ending{std::string(kClosedByRelay)};
    case net::WsEvent::Kind::kEnded: return Ending{std::string(kClosedWithout)};
    case net::WsEvent::Kind::kFailed: return Ending{std::string(kLost) + event.data};
    case net::WsEvent::Kind::kText:
    case net::WsEvent::Kind::kBinary: break;
  }
  return std::nullopt;
}

bool link_on(api::AppState& state) {
  return state.phone->settings.with([](const Settings& s) { return s.enabled; });
}

// The interval's next tick: the first at once, then one period after each.
struct Interval {
  Interval(const asio::any_io_executor& ex, std::chrono::milliseconds period, bool first_at_once)
      : timer(ex), period(period) {
    timer.expires_after(first_at_once ? std::chrono::milliseconds(0) : period);
  }
  // Counts from the moment the tick is handled, not from the old deadline, so a cycle held up by
  // an inline handler is not followed by a burst of ticks.
  void next() { timer.expires_after(period); }
  asio::steady_timer timer;
  std::chrono::milliseconds period;
};

asio::awaitable<Ending> frame_cycle(Session& s, net::WsReader& reader, const RelayTiming& timing) {
  auto ex = co_await asio::this_coro::executor;
  // The first check comes at once, so an account switched while the connection was being made is
  // noticed right away.
  Interval user_tick(ex, timing.user_check, true);
  auto events = runtime::subscribe(s.state->events);
  Interval push_tick(ex, timing.push_tick, true);
  Interval ping_tick(ex, timing.ping_every, false);
  runtime::Notify& wake = s.state->phone->wake();
  for (;;) {
    // The first source to complete cancels the other waits, but a cancelled timer wait keeps its
    // expiry time. The next pass waits on the same deadline, so steady traffic cannot put off the
    // pings or the account check.
    auto [order, read_error, read, push_error, wake_error, woken, user_error, socket_error, socket, ping_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, events.read(), asio::deferred), push_tick.timer.async_wait(asio::deferred),
            asio::co_spawn(ex, wake.wait(), asio::deferred), user_tick.timer.async_wait(asio::deferred),
            asio::co_spawn(ex, reader.next(), asio::deferred), ping_tick.timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    const bool any =
        !read_error || !push_error || (!wake_error && woken) || !user_error || !socket_error || !ping_error;
    // Cancelled from outside: the engine is stopping.
    if (!any) co_return Ending{};

    // Every source that completed is handled: an event or a frame taken
    // together with the first would otherwise be lost.
    if (!read_error) {
      // A closed event channel ends the session without an error.
      if (std::holds_alternative<runtime::Closed>(read)) co_return Ending{};
      // Events were missed and one of them may have mattered, so a push is taken as needed.
      if (std::holds_alternative<runtime::Lagged>(read)) s.push_needed = true;
      if (const auto* e = std::get_if<runtime::EngineEvent>(&read)) {
        // Only marks the need. The push waits for the tick, so a burst of events leads to one
        // push.
        if (e->kind == "darovo.flight" || e->kind == "darovo.bots.changed" || e->kind == "phone.changed")
          s.push_needed = true;
      }
    }
    if (!push_error) {
      push_tick.next();
      if (s.linked && s.push_needed) {
        s.push_needed = false;
        push_darovo_state(s);
      }
    }
    // A wake-up while the link is still on changes nothing here.
    if (!wake_error && woken && !link_on(*s.state)) co_return Ending{};
    if (!user_error) {
      user_tick.next();
      // Signing out or switching accounts ends the session cleanly; the next one starts with the
      // account then signed in.
      auto user = account::user_sub(*s.state->account);
      if (!user || *user != s.user_id) co_return Ending{};
      // Finished tasks are swept here; without this the handles would pile up for as long as the
      // connection lasts.
      std::erase_if(s.in_flight, [](const auto& entry) { return entry.second.finished(); });
      std::erase_if(s.replaced, [](const runtime::TaskHandle& h) { return h.finished(); });
    }
    if (!socket_error) {
      if (auto end = ending_of(socket)) co_return *end;
      if (socket.kind == net::WsEvent::Kind::kText) {
        if (auto end = co_await handle_text(s, socket.data)) co_return *end;
      }
    }
    if (!ping_error) {
      ping_tick.next();
      const auto now = SteadyClock::now();
      // Anything heard since the ping counts as a sign of life, not just a pong, and this must be
      // settled before the timeout is tested.
      if (s.ping_unanswered && reader.heard() != s.heard_at_ping) s.ping_unanswered.reset();
      // Tested only on ping ticks, so a loss can show later than dead_after. With pings every 20 s
      // and a limit of 30 s, a ping sent at 20 is 20 s old at 40 and ends the session at 60.
      if (s.ping_unanswered && now - *s.ping_unanswered >= timing.dead_after)
        co_return Ending{std::string(kLost) + std::string(kNoPingAnswer)};
      // Later pings leave the start time alone; resetting it each time would keep the limit from
      // being reached whenever it exceeds the ping period.
      if (!s.ping_unanswered) {
        s.ping_unanswered = now;
        s.heard_at_ping = reader.heard();
      }
      s.sender.send(net::WsFrame{net::WsFrame::Kind::kPing, {}, std::nullopt});
    }
  }
}

// The wait between connections: true when it ran out or was woken, false
// when the task was cancelled.
asio::awaitable<bool> pause(runtime::Notify& wake, std::chrono::milliseconds length) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, length);
  auto [order, timer_error, wake_error, woken] =
      co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                       asio::co_spawn(ex, wake.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // Either outcome sends task_loop back to look at the switch and the account afresh, so it need
  // not know which one came.
  co_return !timer_error || (!wake_error && woken);
}

asio::awaitable<void> write_then_raise(FrameReceiver frames, net::WsWriter socket,
                                       std::shared_ptr<runtime::Latch> done) {
  co_await write_frames(std::move(frames), std::move(socket));
  // Raised after the closing frame was tried, whether or not it went out; run_session waits for
  // this.
  done->raise();
}

std::string log_line(std::string_view error) {
  // The relay's reason and the client's descriptions come from outside.
  return net::escape_controls(net::redact("phone link: " + std::string(error)));
}

// The log of failed connections. A relay that stays out of reach fails
// every minute at most, for as long as it lasts: the failure is logged once
// as it comes, then its repeats are counted, and the count is logged as one
// line when another outcome comes (or every kRepeatsLogged of them).
class FailureLog {
 public:
  static constexpr std::uint64_t kRepeatsLogged = 60;  // an hour at the longest wait

  // Sixty-one equal failures give two lines: the first in full, then "Repeated 60 more times". The
  // error stays remembered, so the next equal one starts a new count instead of being logged in
  // full.
  void failed(const std::string& error) {
    if (last_ == error) {
      if (++repeats_ == kRepeatsLogged) settle_count();
      return;
    }
    settle();
    main::log(log_line(error));
    last_ = error;
  }
  // Another outcome than the last failure: its count, and it is forgotten.
  void settle() {
    settle_count();
    last_.reset();
  }

 private:
  void settle_count() {
    // With nothing counted no line is written, so settling again and again while the link is idle
    // stays silent.
    if (repeats_ == 0 || !last_) return;
    main::log(log_line("Repeated " + std::to_string(repeats_) + " more times: " + *last_));
    repeats_ = 0;
  }
  std::optional<std::string> last_;
  std::uint64_t repeats_ = 0;
};

// Between connections the task holds the state only weakly, as the backup
// task does: its waits are kept by the state's own wake signal.
asio::awaitable<void> task_loop(std::weak_ptr<api::AppState> weak, RelayTiming timing) {
  // Doubled before it is used, so the first failure already waits twice kFirstBackoff, or the
  // ceiling if that is lower. A clean end or an idle look starts it over.
  int backoff = kFirstBackoff;
  FailureLog failures;
  for (;;) {
    runtime::Notify* wake = nullptr;
    std::chrono::milliseconds wait{0};
    {
      // The strong reference lives only in this block: it spans a whole session but is released
      // before the pause, so a waiting task does not keep the state alive.
      auto state = weak.lock();
      if (!state) co_return;
      wake = &state->phone->wake();
      if (link_on(*state) && account::user_sub(*state->account)) {
        auto error = co_await run_session(state, timing);
        if (error) {
          failures.failed(*error);
          publish_changed(*state, false, error);
          backoff = next_backoff(backoff);
          wait = timing.backoff_unit * backoff;
        } else {
          failures.settle();
          publish_changed(*state, false, std::nullopt);
          backoff = kFirstBackoff;
          wait = timing.after_clean_end;
        }
      } else {
        failures.settle();
        publish_changed(*state, false, std::nullopt);
        backoff = kFirstBackoff;
        wait = timing.idle_look;
      }
    }
    if (timing.on_wait) timing.on_wait(wait);
    if (!co_await pause(*wake, wait)) co_return;
  }
}

}  // namespace relay_detail

std::pair<FrameSender, FrameReceiver> frame_queue() {
  auto [sender, receiver] = runtime::make_queue<net::WsFrame>();
  return {FrameSender(std::move(sender)), FrameReceiver(std::move(receiver))};
}

// Once at the ceiling it stays there, as the doubled value is cut back to it.
int next_backoff(int seconds) { return std::min(seconds * 2, kBackoffCeiling); }

// Carries only a code, unlike the errors of send_response, which have a message too.
nlohmann::json unsupported_answer(const std::string& id) {
  return {{"error", {{"code", std::string(kUnsupported)}}}, {"id", id}, {"ok", false}, {"type", "rpc:response"}};
}

// The frame holds either "error" or "result", and "ok" tells which.
void send_response(const std::string& id, const FrameSender& out, const RpcOutcome& outcome) {
  nlohmann::json frame{{"id", id}, {"type", "rpc:response"}};
  if (const auto* error = std::get_if<RpcError>(&outcome)) {
    frame["ok"] = false;
    frame["error"] = {{"code", error->code}, {"message", error->message}};
  } else {
    frame["ok"] = true;
    frame["result"] = std::get<nlohmann::json>(outcome);
  }
  // A closed queue: the connection has ended, nobody is left to tell.
  (void)out.send(net::text_message(std::move(frame)));
}

std::string relay_address(std::string_view backend_url) { return net::ws_address(backend_url, "/ws"); }

asio::awaitable<void> write_frames(FrameReceiver frames, net::WsWriter socket) {
  {
    // Moved into this block so that the queue is gone before the close frame is sent; a handler
    // still running then finds it closed.
    FrameReceiver queue = std::move(frames);
    // Ends when the queue is drained and no sender is left, or at the first frame the socket does
    // not take.
    while (auto frame = co_await queue.next()) {
      if (!co_await socket.send(std::move(*frame))) break;
    }
  }
  (void)co_await socket.send(net::WsFrame{net::WsFrame::Kind::kClose, {}, relay_detail::kNormalClose});
}

// Returns nothing after a clean end, else the sentence that task_loop logs and publishes.
asio::awaitable<std::optional<std::string>> run_session(std::shared_ptr<api::AppState> state,
                                                        const RelayTiming& timing) {
  using namespace relay_detail;
  auto user = account::user_sub(*state->account);
  if (!user) co_return std::string(kSignInFirst);
  auto token = co_await account::access_token(*state->account);
  if (!token) {
    const auto& e = token.error();
    // Only a failure other than a refusal is shown in its own words; a refused token means the
    // user has to sign in.
    if (e.kind != FailureKind::refused && !e.message.empty()) co_return e.message;
    co_return std::string(kSignInFirst);
  }

  auto connection =
      co_await net::ws_connect(relay_address(state->account->config.backend_url), {.service = "the phone relay"});
  if (!connection) co_return std::string(kCouldNotReach) + connection.error().message;
  net::WsReader reader = std::move(connection->reader);

  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = frame_queue();
  auto writer_done = std::make_shared<runtime::Latch>();
  runtime::spawn(ex, write_then_raise(std::move(receiver), std::move(connection->writer), writer_done),
                 "phone link writer");

  // Request tasks run beside the connection, not on its strand.
  asio::any_io_executor tasks = ex;
  // run_task puts this coroutine on a strand. Unwrapping it lets request tasks run in parallel
  // with the frame cycle; on any other executor they share the connection's own.
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) tasks = strand->get_inner_executor();
  Session s{.state = state, .tasks = tasks, .user_id = *user, .token = std::move(*token), .sender = std::move(sender)};
  state->phone->settings.with([&](const Settings& settings) {
    s.link_id = settings.link_id;
    if (settings.name) s.name = *settings.name;
  });
  // Covers both a name that was never set and one stored empty.
  if (s.name.empty()) s.name = computer_name();

  Ending end = co_await frame_cycle(s, reader, timing);

  // Each spawned task was given its own sender, and the writer's queue cannot end while one is
  // left. So tasks are aborted first, then the session's sender is dropped, and then the writer
  // gets up to timing.drain to send what is queued.
  for (auto& [id, task] : s.in_flight) task.abort();
  for (auto& task : s.replaced) task.abort();
  s.in_flight.clear();
  s.replaced.clear();
  { FrameSender last = std::move(s.sender); }
  (void)co_await runtime::before(SteadyClock::now() + timing.drain, writer_done->wait());
  co_return end.error;
}

asio::awaitable<void> run_task(std::shared_ptr<api::AppState> state, RelayTiming timing) {
  std::weak_ptr<api::AppState> weak = state;
  // Dropped before the loop starts; held in this coroutine it would keep the state alive as long
  // as the task, and the weak pointer would never expire.
  state.reset();
  // The waits of a pass cancel one another: on a strand, so a cancellation
  // is never emitted on one thread while a branch installs it on another.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await runtime::run_on(strand, relay_detail::task_loop(std::move(weak), std::move(timing)));
}

#ifdef TESSIVAR_TEST_HOOKS
// Appends rather than replaces: of two entries with one name find_method returns the earlier,
// until clear_test_methods empties the list.
void set_test_method(RelayMethod method) {
  std::lock_guard lock(relay_detail::test_methods_mu);
  relay_detail::test_methods.push_back(std::move(method));
}
void clear_test_methods() {
  std::lock_guard lock(relay_detail::test_methods_mu);
  relay_detail::test_methods.clear();
}
#endif

}  // namespace tessivar::phone_link
