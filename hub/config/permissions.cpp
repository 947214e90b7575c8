/*
 * Decides whether a caller in the page may run a named command. A list of operation names is
 * turned at compile time into a sorted table of permissions that share one grant, and
 * page_permissions hands out spans over it. check lets hub commands from local content through
 * first, then searches the denied list and the granted list by binary search, and refuses whatever
 * neither step let through. Both searches rely on the lists being sorted by name.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <array>

namespace tessivar::config {

namespace {

constexpr std::string_view kMain[] = {"main"};
// The list of webview labels is empty, so this grant can match by window label only. It holds a
// span over kMain, which therefore has to live as long as the table.
constexpr Grant kMainLocal{kMain, {}, Content::Local};

// The default operations of the shell's nine core groups, every operation of
// notifications and the updater, the process facility's restart, and six
// window operations beyond the defaults. Nothing of autostart or dialogs,
// nor the process facility's exit: the page does those through hub commands.
constexpr auto kNames = std::to_array<std::string_view>({
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|remove_listener",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_background_color",
    "plugin:window|set_theme",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|toggle_maximize",
});
// Adding or removing a name stops the build until this number is changed too, so the set of
// granted operations cannot grow or shrink unnoticed.
static_assert(kNames.size() == 120);

// Sorting here lets kNames stay in any order: the lookup in any_match needs byte order by name,
// and a name out of place could be missed and its operation refused.
constexpr auto kTable = [] {
  std::array<Permission, kNames.size()> table{};
  for (std::size_t i = 0; i < kNames.size(); ++i) table[i] = Permission{kNames[i], kMainLocal};
  std::sort(table.begin(), table.end(), [](const Permission& a, const Permission& b) { return a.name < b.name; });
  return table;
}();

bool matches(const Grant& grant, const Caller& caller) {
  auto holds = [](std::span<const std::string_view> labels, std::string_view label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  // One matching label is enough, but the content must match as well. With kMainLocal, a view
  // labelled "chat-browser-3" in window "main" matches while its content is Local and fails once
  // it is Remote.
  const bool labelled = holds(grant.windows, caller.window) || holds(grant.webviews, caller.webview);
  return labelled && grant.content == caller.content;
}

// Whether a grant of `name` in `list` matches the caller.
bool any_match(std::span<const Permission> list, std::string_view name, const Caller& caller) {
  // Finds the first entry whose name is not below `name`, which need not be equal:
  // "plugin:app|versio" lands on "plugin:app|version", and the name test in the loop then rejects
  // it. The denied list is searched the same way, so it must be sorted too.
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const Permission& p, std::string_view n) { return p.name < n; });
  // A name may appear several times with different grants; equal names lie side by side after
  // sorting, and one matching grant is enough.
  for (; it != list.end() && it->name == name; ++it)
    if (matches(it->grant, caller)) return true;
  return false;
}

}  // namespace

const PagePermissions& page_permissions() {
  // The spans point into kTable, which has static storage, so the returned reference and its lists
  // stay valid for the whole run.
  static const PagePermissions table{kTable, {}, false};
  return table;
}

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

Status<std::string> check(const PagePermissions& table, std::string_view name, const Caller& caller) {
  const bool hub_command = !name.starts_with("plugin:");
  // This comes before both lists, so a denied entry for a hub command has no effect on local
  // content while lists_hub_commands is false. A remote caller goes on to the lists, and as kTable
  // holds only "plugin:" names, it is refused there.
  if (hub_command && caller.content == Content::Local && !table.lists_hub_commands) return Ok{};
  // Denials are looked up first, so a name that matches in both lists is refused.
  if (any_match(table.denied, name, caller)) return Err(not_allowed_text(name));
  if (any_match(table.granted, name, caller)) return Ok{};
  return Err(not_allowed_text(name));
}

}  // namespace tessivar::config
