// ollama/models: the runtime's models as the engine sees them. Owns
// LocalModel, the readers of the runtime's /api/tags and /api/ps lists, the
// joined list of installed models with their loaded state, the loaded names
// alone, and the delete of one model.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::ollama {

class LocalRuntime;

inline constexpr std::string_view kDeleteFailedMessage = "Could not delete the model.";
// The loaded-names list gives up after this; it never waits for a start.
inline constexpr std::chrono::seconds kLoadedListLimit{3};

// One installed model, loaded or not.
struct LocalModel {
  std::string name;  // as the runtime lists it, tag included
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::optional<std::string> family;
  std::optional<std::string> parameter_size;
  std::optional<std::string> quantization_level;
  bool loaded = false;
  std::optional<std::uint64_t> vram;  // exactly when loaded; may be 0
  bool operator==(const LocalModel&) const = default;
};

// A model in memory now, as /api/ps gives it.
struct LoadedModel {
  std::string name;
  std::uint64_t size_vram = 0;
};

// Each reads the element that ollama::next_model_name finds next in a
// "models" array from `at` on (`at` moves past it); nothing at the end.
// Sizes that are not non-negative integers count 0; texts that are missing
// or not strings stay empty. `loaded` and `vram` are left for the join.
std::optional<LocalModel> next_tag_model(const nlohmann::json& models, std::size_t& at);
std::optional<LoadedModel> next_loaded_model(const nlohmann::json& models, std::size_t& at);

// The installed models of /api/tags with their loaded state from /api/ps, in
// the runtime's order. A model counts as loaded under its own name or under
// its engine-made session model. Starts the runtime when it does not answer;
// the failure is a sentence for the user or the HTTP client's or JSON
// reader's description.
boost::asio::awaitable<Result<std::vector<LocalModel>, std::string>> list_models(LocalRuntime& runtime);

// The names of the models in memory now; empty on any failure. Never starts
// the runtime.
boost::asio::awaitable<std::vector<std::string>> loaded_models();

// Asks the runtime (started when needed) to delete the model; the failure is
// the start's sentence, the transport error, or the runtime's own error text
// (kDeleteFailedMessage when it gives none).
boost::asio::awaitable<Status<std::string>> delete_model(LocalRuntime& runtime, std::string_view name);

}  // namespace tessivar::ollama
