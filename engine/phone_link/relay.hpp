// phone_link/relay: the connection to the phone relay. Owns the phone link
// task and its back-off, one connection from its handshake to its end, the
// dispatch of the phones' requests with the in-flight chat requests, and the
// outgoing queue (FrameSender) with its one writer, and the rpc:response
// frame every method answers with.
#pragma once

#include "api/fwd.hpp"
#include "net/websocket.hpp"
#include "runtime/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessivar::phone_link {

// The answer code of a method the engine does not serve.
inline constexpr std::string_view kUnsupported = "E_UNSUPPORTED";

// The timings of the task and of each connection; tests make them short.
struct RelayTiming {
  std::chrono::milliseconds push_tick{2'000};    // the Darovo state push, while linked
  std::chrono::milliseconds user_check{15'000};  // the account check and the in-flight sweep
  std::chrono::milliseconds idle_look{10'000};   // link off or nobody signed in
  std::chrono::milliseconds after_clean_end{2'000};
  std::chrono::milliseconds backoff_unit{1'000};  // one second of the back-off
  std::chrono::milliseconds drain{2'000};         // the writer's time at the end
  std::chrono::milliseconds ping_every{30'000};
  // Nothing heard this long after a ping: the connection is dead (checked
  // at each ping).
  std::chrono::milliseconds dead_after{60'000};
  // Told each wait of the task before it starts, for tests.
  std::function<void(std::chrono::milliseconds)> on_wait;
};

// Back-off seconds after a failed connection: 2, 4, 8 ... capped at 60.
inline constexpr int kFirstBackoff = 2;
inline constexpr int kBackoffCeiling = 60;
int next_backoff(int seconds);

// The sending end of a connection's outgoing queue, cloned into every
// request handler that runs as a task. The queue closes once every sender
// is gone; the writer then drains it and closes the socket. send() never
// waits; false once the writer has ended: the caller drops the frame and
// carries on.
class FrameSender : public runtime::Sender<net::WsFrame> {
 public:
  explicit FrameSender(runtime::Sender<net::WsFrame> sender) : Sender(std::move(sender)) {}
  FrameSender clone() const { return *this; }
};

// The receiving end, the writer's alone: next() gives the frames first in
// first out, none once the queue is closed and empty (or the wait was
// cancelled).
class FrameReceiver : public runtime::Receiver<net::WsFrame> {
 public:
  explicit FrameReceiver(runtime::Receiver<net::WsFrame> receiver) : Receiver(std::move(receiver)) {}
};

// A new unbounded queue.
std::pair<FrameSender, FrameReceiver> frame_queue();

// The {"error": {"code": "E_UNSUPPORTED"}, "id", "ok": false, "type":
// "rpc:response"} answer.
nlohmann::json unsupported_answer(const std::string& id);

// A refused or failed call: an "E_..." code and a sentence or reason word.
struct RpcError {
  std::string_view code;
  std::string_view message;
};
using RpcOutcome = std::variant<nlohmann::json, RpcError>;

// Queues the {"id", "ok", "result" | "error", "type": "rpc:response"}
// frame; dropped without a word when the connection's writer has ended.
void send_response(const std::string& id, const FrameSender& out, const RpcOutcome& outcome);

// The relay's address from the backend's base address: every trailing "/"
// removed, "https://" to "wss://", "http://" to "ws://", then "/ws".
std::string relay_address(std::string_view backend_url);

// One phone request as its handler gets it: a non-empty id, the method and
// `params` (null when the frame had none).
struct RelayRequest {
  std::string id;
  std::string method;
  nlohmann::json params;
};

// How a method runs: a task of its own that rpc:cancel and the connection's
// end stop, a task of its own left to finish, or inline in the frame cycle.
enum class RunMode { kTracked, kUntracked, kInline };
// A plain function: a closure's captures would not outlive the call that
// starts the coroutine.
using RelayHandler = boost::asio::awaitable<void> (*)(std::shared_ptr<api::AppState>, RelayRequest, FrameSender);
struct RelayMethod {
  std::string_view name;
  RunMode mode = RunMode::kInline;
  RelayHandler run;
};

// The phone link task: a connection while the link is on and a user signed
// in, waits and the back-off between, every wait cut short by the link's
// wake signal. Runs until the engine stops.
boost::asio::awaitable<void> run_task(std::shared_ptr<api::AppState> state, RelayTiming timing = {});

// One connection from start to end: none when it ended for no fault (link
// off, user signed out or changed, token expired, bus closed), else the
// sentence for the user.
boost::asio::awaitable<std::optional<std::string>> run_session(std::shared_ptr<api::AppState> state,
                                                               const RelayTiming& timing = {});

// The only writer of a socket: sends what the queue holds, in order, until
// it is closed and empty or a send fails, then closes the socket.
boost::asio::awaitable<void> write_frames(FrameReceiver frames, net::WsWriter socket);

#ifdef TESSIVAR_TEST_HOOKS
// Test hook: a method served beside the engine's own, until cleared.
void set_test_method(RelayMethod method);
void clear_test_methods();
#endif

}  // namespace tessivar::phone_link
