#include "api/event_stream.hpp"

#include "api/app_state.hpp"
#include "base/version.hpp"
#include "json/value.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessivar::api {

namespace asio = boost::asio;

namespace {

std::chrono::milliseconds keepalive_interval() {
#ifdef TESSIVAR_TEST_HOOKS
  if (const char* v = std::getenv("TESSIVAR_TEST_SSE_KEEPALIVE_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return kKeepAliveInterval;
}

// The event as {"kind","at","data"} in that order (not sorted: the
// members keep their declared order on the wire).
std::string event_json(const runtime::EngineEvent& e) {
  try {
    std::string out = "{\"kind\":";
    json::append_string(out, e.kind);
    out += ",\"at\":";
    json::append_integer(out, e.at);
    out += ",\"data\":";
    json::append_compact(out, e.data);
    out += '}';
    return out;
  } catch (...) {
    return {};  // the frame then carries the event line alone
  }
}

// One stream's share of the connected-app counts.
class AppConnection {
 public:
  AppConnection(std::shared_ptr<AppState> state, std::string app) : state_(std::move(state)), app_(std::move(app)) {
    state_->connected_apps.open(app_);
  }
  ~AppConnection() {
    if (state_) state_->connected_apps.close(app_);
  }
  AppConnection(AppConnection&& o) noexcept = default;
  AppConnection(const AppConnection&) = delete;
  AppConnection& operator=(const AppConnection&) = delete;
  AppConnection& operator=(AppConnection&&) = delete;

 private:
  std::shared_ptr<AppState> state_;
  std::string app_;
};

class EventStream final : public ReplyStream {
 public:
  EventStream(AppConnection conn, runtime::ActivityGuard guard, runtime::EventSubscription sub)
      : conn_(std::move(conn)), guard_(std::move(guard)), sub_(std::move(sub)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (!hello_sent_) {
      hello_sent_ = true;
      keepalive_.restart();
      co_return sse_frame("hello", "{\"api\":1,\"version\":\"" + std::string(kEngineVersion) + "\"}");
    }
    for (;;) {
      // One wait for the next event or the keep-alive time, with no timer
      // set and no second wait started per event: a publish wakes every
      // stream, and what each costs holds back whatever comes next.
      auto outcome = co_await sub_.read_until(keepalive_.due());
      if (!outcome) {
        keepalive_.restart();
        co_return std::string(kKeepAliveComment);
      }
      if (std::holds_alternative<runtime::Lagged>(*outcome)) continue;  // the client is not told
      if (std::holds_alternative<runtime::Closed>(*outcome)) co_return std::nullopt;
      keepalive_.restart();
      const auto& event = std::get<runtime::EngineEvent>(*outcome);
      std::string out = sse_frame(event.kind, event_json(event));
      append_ready(out);
      co_return out;
    }
  }

 private:
  // Events already waiting go out in the same write: a burst costs one
  // write per stream instead of one per event, and nothing waits longer.
  void append_ready(std::string& out) {
    constexpr std::size_t kBatchBytes = 64 * 1024;
    while (out.size() < kBatchBytes) {
      auto more = sub_.try_read();
      if (!more || std::holds_alternative<runtime::Closed>(*more)) return;
      if (std::holds_alternative<runtime::Lagged>(*more)) continue;
      const auto& event = std::get<runtime::EngineEvent>(*more);
      out += sse_frame(event.kind, event_json(event));
    }
  }

  // Ends in reverse order: subscription, then activity guard, then app count.
  AppConnection conn_;
  runtime::ActivityGuard guard_;
  runtime::EventSubscription sub_;
  KeepAlive keepalive_;
  bool hello_sent_ = false;
};

// For HEAD: the stream's headers, and a body that never starts.
class NoStream final : public ReplyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override { co_return std::nullopt; }
};

}  // namespace

std::string sse_frame(std::string_view name, std::string_view data) {
  std::string f = "event: ";
  f += name;
  f += '\n';
  if (!data.empty()) {
    f += "data: ";
    f += data;
    f += '\n';
  }
  f += '\n';
  return f;
}

KeepAlive::KeepAlive() : interval_(keepalive_interval()), last_(std::chrono::steady_clock::now()) {}

asio::awaitable<Reply> get_events(AppState& state, const Caller& caller, Request& req) {
  Reply reply;
  reply.set_header("content-type", "text/event-stream");
  reply.set_header("cache-control", "no-cache");
  if (req.method == Method::Head) {
    reply.stream = std::make_unique<NoStream>();
    co_return reply;
  }
  auto sub = runtime::subscribe(state.events);
  runtime::ActivityGuard guard(state.lifecycle, runtime::ActivityGuard::Kind::Connection);
  AppConnection conn(state.shared_from_this(), caller.app);
  runtime::publish(state.events, "app.connected", nlohmann::json{{"app", caller.app}});
  reply.stream = std::make_unique<EventStream>(std::move(conn), std::move(guard), std::move(sub));
  co_return reply;
}

}  // namespace tessivar::api
