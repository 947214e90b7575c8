// Calls of the automation routes for engine tests: the callers every table
// uses, a JSON body sent with its content type, the error bodies the routes
// answer with, and a caller that registers each app on its first call and
// keeps every reply body and event for the checks of what a run showed.
#pragma once

#include "api/app_state.hpp"
#include "darovo/store.hpp"
#include "json/value.hpp"
#include "runtime/events.hpp"
#include "support/event_log.hpp"
#include "support/test_engine.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::testing {

// Darovo, the hub and an app that may only read.
struct DarovoCallers {
  explicit DarovoCallers(TestEngine& engine)
      : darovo(engine.add_client("darovo")), hub(engine.add_client("hub")), other(engine.add_client("quodex")) {}
  std::string darovo, hub, other;
};

inline HttpReply darovo_call(TestEngine& engine, std::string method, std::string target, const std::string& secret,
                             std::optional<std::string> json_body = std::nullopt) {
  RequestSpec spec{std::move(method), std::move(target), secret, {}, json_body.value_or(""), {}};
  if (json_body) spec.headers.emplace_back("Content-Type", "application/json");
  return engine.call(std::move(spec));
}

inline std::string error_body(const std::string& code, const std::string& message) {
  return ::tessivar::json::write_compact(nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

inline const std::string kNoBotBody = error_body("not_found", "There is no bot with this id.");
inline const std::string kDarovoOnlyBody =
    R"({"error":{"code":"darovo_only","message":"Only Tessivar Darovo and the Hub can do this."}})";

// An engine with the fake credential store, over real HTTP.
struct DarovoRouteCalls {
  TestEngine engine;
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);
  std::map<std::string, std::string> secrets;
  std::vector<std::string> replies;
  std::vector<std::string> seen_events;

  // A JSON body goes with its content type unless `content_type` says
  // otherwise ("" for none).
  HttpReply send(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::string& app = "darovo", const std::string& content_type = "application/json") {
    std::string& secret = secrets[app];
    if (secret.empty()) secret = engine.add_client(app);
    RequestSpec spec{method, target, secret, {}, body, {}};
    if (!body.empty() && !content_type.empty()) spec.headers.push_back({"content-type", content_type});
    HttpReply reply = engine.call(spec);
    replies.push_back(reply.body);
    return reply;
  }

  // The events published since the last call, each "kind data".
  std::vector<std::string> new_events() {
    std::vector<std::string> fresh = drain_events(events);
    seen_events.insert(seen_events.end(), fresh.begin(), fresh.end());
    return fresh;
  }

  darovo::DarovoStore& store() { return *engine.state().darovo; }
};

}  // namespace tessivar::testing
