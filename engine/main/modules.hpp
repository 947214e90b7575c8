// modules: the engine's module table. Each row names one module's routes,
// its start-up tasks and its stop step; serve and the test engine both walk
// it. A new module is its folder, one AppState member with its line in
// build_state, and one row here: nothing else in main/ or api/ changes.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tessivar::main {

struct StartOptions {
  // Serve always starts the modules' tasks. A test engine leaves them off
  // unless its test asks: their real intervals would act on the test's
  // stores while it runs.
  bool tasks = true;
  // Called at the start line's place among the tasks, whether or not they
  // are started.
  std::function<void()> start_line;
};

// Spawns the modules' background tasks on `executor` in start-up order, each
// with its own handle to the shared state, then builds the main listener's
// router: the request guard in front of every module's routes.
std::unique_ptr<api::Router> start_modules(const std::shared_ptr<api::AppState>& state,
                                           const boost::asio::any_io_executor& executor, const StartOptions& options);

// The background tasks by name in the order start_modules spawns them,
// with kStartLine where the start line is written.
inline constexpr std::string_view kStartLine = "start line";
std::vector<std::string_view> start_order();

// Runs the modules' stop steps in stop order, each whatever the ones before
// it did.
void stop_modules(api::AppState& state);

}  // namespace tessivar::main
