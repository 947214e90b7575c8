// Calls of the automation routes over real HTTP for engine tests: an engine
// with the fake credential store, each app registered on its first call,
// and every reply body and event kept for the checks of what a run showed.
#pragma once

#include "darovo_calls.hpp"

#include "api/app_state.hpp"
#include "darovo/store.hpp"
#include "runtime/events.hpp"
#include "support/event_log.hpp"
#include "support/test_engine.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace tessivar::testing {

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
