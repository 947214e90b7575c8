#include "platform/notification_switches.hpp"

#include <gio/gio.h>

namespace tessivar::platform {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.notifications";
constexpr const char* kAppSchema = "org.gnome.desktop.notifications.application";
constexpr const char* kAppPath = "/org/gnome/desktop/notifications/application/";

// The schema if it is installed, so a missing one never aborts the process
// as g_settings_new would.
GSettingsSchema* lookup(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  return g_settings_schema_source_lookup(source, id, TRUE);
}

bool read_flag(GSettingsSchema* schema, const char* path, const char* key) {
  if (!g_settings_schema_has_key(schema, key)) return true;
  GSettings* settings = g_settings_new_full(schema, nullptr, path);
  bool on = g_settings_get_boolean(settings, key) != FALSE;
  g_object_unref(settings);
  return on;
}

}  // namespace

NotificationSwitches notification_switches(const std::vector<NotificationApp>& apps) {
  NotificationSwitches out;
  GSettingsSchema* schema = lookup(kSchema);
  if (schema == nullptr) return out;
  out.system = read_flag(schema, nullptr, "show-banners");
  g_settings_schema_unref(schema);
  GSettingsSchema* app_schema = lookup(kAppSchema);
  if (app_schema == nullptr) return out;
  // Per-app settings live at a path of our choosing only in a relocatable schema.
  if (g_settings_schema_get_path(app_schema) != nullptr) {
    g_settings_schema_unref(app_schema);
    return out;
  }
  for (const auto& app : apps) {
    if (app.settings_id.empty() || app.settings_id.find('/') != std::string::npos) continue;
    std::string path = std::string(kAppPath) + app.settings_id + "/";
    if (!read_flag(app_schema, path.c_str(), "enable")) out.apps_off.push_back(app.display_name);
  }
  g_settings_schema_unref(app_schema);
  return out;
}

}  // namespace tessivar::platform
