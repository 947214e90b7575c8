// ollama/unload: freeing the memory the local runtime holds. Owns the
// loaded-model list of /api/ps, the two-pass unload procedure with its
// deadline and check spacing, and the message for models that stayed. The
// runtime is never started for an unload: one that does not answer has
// nothing loaded.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::ollama {

struct UnloadTiming {
  // How long a pass waits, after its last request, for the list to empty.
  std::chrono::milliseconds deadline{std::chrono::seconds(10)};
  // Between two reads of the loaded-model list.
  std::chrono::milliseconds spacing{250};
};

// The "name" of the next element of a "models" array from `at` on that is
// an object with a string "name"; `at` moves past it. Nothing at the end.
const std::string* next_model_name(const nlohmann::json& models, std::size_t& at);

// GET <base>/api/ps whatever its status, within `limit` when given: the
// loaded names in the runtime's order, or the transport or JSON error's text.
boost::asio::awaitable<Result<std::vector<std::string>, std::string>> loaded_model_names(
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// "The local runtime kept a, b in memory. Try again in a moment."; nothing
// for no names.
std::optional<std::string> kept_in_memory_message(const std::vector<std::string>& names);

// Unloads every loaded model.
boost::asio::awaitable<Status<std::string>> unload_all(UnloadTiming timing = {});

// Unloads the loaded models that match one of `names`, ":latest" taken off
// both sides; the runtime's names of those it unloaded.
boost::asio::awaitable<Result<std::vector<std::string>, std::string>> unload_models(std::vector<std::string> names,
                                                                                    UnloadTiming timing = {});

}  // namespace tessivar::ollama
