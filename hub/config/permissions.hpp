// config/permissions: the page permission table and its check. The table
// grants shell operations ("plugin:<group>|<operation>") to the main
// window's own page only; it denies nothing by name and carries no scopes.
// Hub commands are not listed: they pass for local content alone.
#pragma once

#include "base/result.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tessivar::config {

enum class Content { Local, Remote };

// Who calls: the label of the window that holds the calling view, the
// view's own label ("main", "chat-browser-<tab>") and what its document is.
struct Caller {
  std::string_view window;
  std::string_view webview;
  Content content = Content::Remote;
};

struct Grant {
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  Content content = Content::Local;
};

struct Permission {
  std::string_view name;
  Grant grant;
};

struct PagePermissions {
  std::span<const Permission> granted;  // sorted by name
  std::span<const Permission> denied;
  bool lists_hub_commands = false;
};

// The hub's table: 120 operations, each for window "main" and local content.
const PagePermissions& page_permissions();

// "Command <name> not allowed by ACL": the refusal of the check.
std::string not_allowed_text(std::string_view name);

// Passes, or refuses with the text above; the name as called.
Status<std::string> check(const PagePermissions& table, std::string_view name, const Caller& caller);

}  // namespace tessivar::config
