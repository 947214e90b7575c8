// model_shows: /api/show replies of real models, for scenarios of the fake
// runtime.
#pragma once

#include <nlohmann/json.hpp>

namespace tessivar::testing {

// qwen3:8b. 36 layers x 8 KV heads x (128 + 128) x 2 bytes = 147456 cache
// bytes a token; trained for 40960 tokens; can think.
inline const nlohmann::json kQwenShow = {{"capabilities", {"completion", "thinking", "tools"}},
                                         {"model_info",
                                          {{"general.architecture", "qwen3"},
                                           {"qwen3.block_count", 36},
                                           {"qwen3.attention.head_count", 32},
                                           {"qwen3.attention.head_count_kv", 8},
                                           {"qwen3.attention.key_length", 128},
                                           {"qwen3.context_length", 40960}}}};

}  // namespace tessivar::testing
