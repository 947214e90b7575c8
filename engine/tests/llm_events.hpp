// Helpers of the model-choice tests: the events of one kind a subscription
// holds so far, running one engine coroutine to its end from a test, and
// signing the hub in through the identity double.
#pragma once

#include "runtime/events.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tessivar::testing {

inline std::vector<nlohmann::json> events_of(runtime::EventSubscription& sub, std::string_view kind) {
  std::vector<nlohmann::json> out;
  while (auto next = sub.try_read()) {
    if (auto* e = std::get_if<runtime::EngineEvent>(&*next); e && e->kind == kind) out.push_back(e->data);
  }
  return out;
}

// Runs `task` on the engine's executor, as its own tasks run, and waits.
template <class Executor, class T>
T run_on(const Executor& ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// The sign-in round as the hub's page drives it, the identity double
// answering the code exchange.
inline void sign_in(TestEngine& engine, const std::string& hub) { ASSERT_TRUE(engine.sign_in(hub)); }

}  // namespace tessivar::testing
