// json_text: how the HTTP layer turns a JSON value into reply text. One
// function, so every reply goes through the engine's own writer.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tessivar::api {

std::string to_json(const nlohmann::json& value);

}  // namespace tessivar::api
