// active_model/facts: what the engine knows about each local model (whether
// it thinks, its trained context, its attention-cache layout, its weight
// size), asked of the local runtime once per model name and kept in the
// model-info.json cache; and the reading of that layout from GGUF metadata.
#pragma once

#include "active_model/saved.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::active_model {

class ModelState;

// A model file claiming more layers than this has no layout: the count comes
// from the file and would otherwise drive an unbounded loop.
inline constexpr std::uint64_t kMaxLayers = 65536;

// The model's facts from the cache, else asked of the runtime (/api/show,
// /api/tags) and cached. Never fails: a runtime that cannot be asked gives
// an Info with can_think false and nothing else, which is not cached.
boost::asio::awaitable<Info> load_model_info(ModelState& state, std::string model);

// The attention-cache layout described by the runtime's flattened GGUF
// metadata, or none when the metadata does not describe one.
std::optional<KvLayout> layout_from_gguf(const nlohmann::json& model_info);

// The value of "<architecture>.<name>" in the metadata; nullptr when the
// metadata is not an object or lacks the key.
const nlohmann::json* gguf_value(const nlohmann::json& model_info, std::string_view architecture,
                                 std::string_view name);

// <engine folder>/model-info.json.
std::filesystem::path model_info_path();

}  // namespace tessivar::active_model
