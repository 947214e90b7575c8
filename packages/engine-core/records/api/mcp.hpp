// records/api/mcp: the MCP routes' request bodies (a tool call, an import
// and a saved server) and the replies written in their own member order
// (the server list and the import's outcome).
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"
#include "records/mcp.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One tool of a listed server; absent members are left out.
struct McpToolView {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;  // null stays null
};
constexpr auto json_shape(const McpToolView*) {
  using T = McpToolView;
  return json::record<T>("McpToolView", json::field("name", &T::name),
                         json::field("description", &T::description, json::omit_absent),
                         json::field("inputSchema", &T::input_schema, json::omit_absent));
}

// One configured (or, while mcp.json does not read, held) server; the state
// members are null for a server the manager does not hold.
struct McpServerView {
  std::string name;
  McpServerConfig config;
  std::string status;  // "starting", "running", "stopped", "error", "disabled"
  std::optional<std::string> error;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::vector<McpToolView> tools;
};
constexpr auto json_shape(const McpServerView*) {
  using T = McpServerView;
  return json::record<T>("McpServerView", json::field("name", &T::name), json::field("config", &T::config),
                         json::field("status", &T::status), json::field("error", &T::error),
                         json::field("pid", &T::pid), json::field("startedAt", &T::started_at),
                         json::field("serverName", &T::server_name), json::field("serverVersion", &T::server_version),
                         json::field("tools", &T::tools));
}

struct McpServerList {
  std::string path;                  // mcp.json, as display text
  std::optional<std::string> error;  // why mcp.json did not read
  std::vector<McpServerView> servers;
};
constexpr auto json_shape(const McpServerList*) {
  using T = McpServerList;
  return json::record<T>("McpServerList", json::field("path", &T::path), json::field("error", &T::error),
                         json::field("servers", &T::servers));
}

struct ImportReply {
  std::vector<std::string> added;    // in byte order of the names
  std::vector<std::string> skipped;  // taken or invalid names, in the same order
};
constexpr auto json_shape(const ImportReply*) {
  using T = ImportReply;
  return json::record<T>("ImportReply", json::field("added", &T::added), json::field("skipped", &T::skipped));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::CallBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ImportBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::SaveBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::McpServerList);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ImportReply);
