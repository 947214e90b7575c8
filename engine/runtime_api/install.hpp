// runtime_api/install: POST /engine/v1/runtime/install and its background
// task, which runs ollama::install_runtime once at a time (the runtime's
// `installing` flag) and reports each step as a "runtime.install" event.
#pragma once

#include "api/fwd.hpp"
#include "ollama/install.hpp"
#include "runtime/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace tessivar::runtime_api {

inline constexpr std::string_view kAlreadyInstalling = "The local runtime is already being installed.";

void publish_runtime_install(const runtime::EventBus& bus, const ollama::RuntimeInstallStage& stage);

boost::asio::awaitable<void> runtime_install_task(std::shared_ptr<api::AppState> state);

void register_install(api::Router& router);

}  // namespace tessivar::runtime_api
