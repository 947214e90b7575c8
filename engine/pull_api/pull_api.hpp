// pull_api: model downloads through the local runtime. Starts a pull
// (POST /engine/v1/models/pull), runs it as a background task that
// publishes "model.pull" progress, and pauses it
// (POST /engine/v1/models/{id}/pause). The running pulls are the PullTable
// of AppState.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::pull_api {

// The model registry the runtime downloads from, as the outbound guard is
// asked about it.
inline constexpr std::string_view kRegistryHost = "registry.ollama.ai";

inline constexpr std::size_t kMaxNameBytes = 200;

// The name as it is pulled: trimmed of Unicode whitespace; nothing when it is
// empty, too long, or holds whitespace or a control character.
std::optional<std::string> valid_model_name(std::string_view given);

// One pull's whole life; `id` is its entry's in the table.
boost::asio::awaitable<void> pull_task(std::string name, std::string app, std::shared_ptr<api::AppState> state,
                                       std::uint64_t id);

// Removes and aborts the running pull of `name`, records its "paused" end
// for `app` when one is given, and publishes its "paused" event; false when
// none runs. The aborted task publishes nothing more.
bool stop_pull(api::AppState& state, std::string_view name, const std::optional<std::string>& app);

void register_routes(api::Router& router);

}  // namespace tessivar::pull_api
