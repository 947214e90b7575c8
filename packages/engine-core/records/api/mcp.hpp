// records/api/mcp: the MCP routes' request bodies: a tool call, an import and
// a saved server.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"
#include "records/mcp.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tessivar::records::api {

struct CallBody {
  std::string server;
  std::string tool;
  nlohmann::json arguments;
};
constexpr auto json_shape(const CallBody*) {
  using T = CallBody;
  return json::record<T>("CallBody", json::field("server", &T::server), json::field("tool", &T::tool),
                         json::field("arguments", &T::arguments, json::has_default));
}

struct ImportBody {
  std::string json;
};
constexpr auto json_shape(const ImportBody*) {
  using T = ImportBody;
  return json::record<T>("ImportBody", json::field("json", &T::json));
}

struct SaveBody {
  std::optional<std::string> original_name;
  std::string name;
  McpServerConfig config;
};
constexpr auto json_shape(const SaveBody*) {
  using T = SaveBody;
  return json::record<T>("SaveBody", json::field("originalName", &T::original_name), json::field("name", &T::name),
                         json::field("config", &T::config));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::CallBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ImportBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::SaveBody);
