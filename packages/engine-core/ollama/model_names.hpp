// ollama/model_names: how the engine names and compares the runtime's
// models. Owns the ":latest" rule and the names of the per-session models
// the engine creates on the runtime.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::ollama {

inline constexpr std::string_view kSessionModelPrefix = "tessivar/s-";

// Equal, or one is the other followed by ":latest".
bool same_model_name(std::string_view a, std::string_view b);

// "tessivar/s-" and a slug of the name: ASCII letters lowered, every other
// character but digits, '.' and '_' one '-', dashes trimmed at both ends.
std::string session_model_name(std::string_view model);

}  // namespace tessivar::ollama
