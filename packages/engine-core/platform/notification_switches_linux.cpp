/*
 * Asks GSettings which notifications the desktop lets through, and the session bus whether a
 * service is there to show them, both through the GIO call table. The two fall back in opposite
 * directions: a missing library, schema or key reads as switched on, while a missing library, bus
 * or reply reads as no service. References are counted by hand, so early returns must release what
 * they hold.
 */
#include "platform/notification_switches.hpp"

#include "platform/gio_calls.hpp"

#include <string_view>

namespace tessivar::platform {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.notifications";
constexpr const char* kAppSchema = "org.gnome.desktop.notifications.application";
constexpr const char* kAppPath = "/org/gnome/desktop/notifications/application/";

// The schema if it is installed, so a missing one never aborts the process
// as g_settings_new would.
gio::SettingsSchema* lookup(const gio::GioCalls& g, const char* id) {
  gio::SettingsSchemaSource* source = g.settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  // The 1 lets the search go on into parent sources. The source is borrowed, but the schema found
  // belongs to the caller, who must unref it.
  return g.settings_schema_source_lookup(source, id, 1);
}

bool read_flag(const gio::GioCalls& g, gio::SettingsSchema* schema, const char* path, const char* key) {
  // GSettings aborts the process when asked for a key its schema lacks, so this check has to come
  // first.
  if (!g.settings_schema_has_key(schema, key)) return true;
  // The null backend is the default one; a null path takes the path fixed in the schema.
  gio::Settings* settings = g.settings_new_full(schema, nullptr, path);
  bool on = g.settings_get_boolean(settings, key) != 0;
  g.object_unref(settings);
  return on;
}

constexpr const char* kService = "org.freedesktop.Notifications";
// The bus daemon answers at once; a bus that hangs must not hold the window.
constexpr int kBusCallMs = 2000;

// One call to the bus daemon itself; its reply, or null.
gio::Variant* ask_bus(const gio::GioCalls& g, gio::DBusConnection* bus, const char* method, gio::Variant* args) {
  gio::Error* error = nullptr;
  gio::Variant* reply =
      g.dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, nullptr, gio::kCallFlagsNone, kBusCallMs, nullptr, &error);
  // A failed call leaves a null reply and an error to free, so callers need to check only the
  // reply.
  if (error != nullptr) g.error_free(error);
  return reply;
}

bool has_owner(const gio::GioCalls& g, gio::DBusConnection* bus) {
  // The new variant has a floating reference that the call takes over, so it is not released here.
  gio::Variant* reply = ask_bus(g, bus, "NameHasOwner", g.variant_new("(s)", kService));
  if (reply == nullptr) return false;
  // GVariant stores a "b" as a gboolean, which is an int; a bool would be too small for it.
  int owned = 0;
  g.variant_get(reply, "(b)", &owned);
  g.variant_unref(reply);
  return owned != 0;
}

bool activatable(const gio::GioCalls& g, gio::DBusConnection* bus) {
  gio::Variant* reply = ask_bus(g, bus, "ListActivatableNames", nullptr);
  if (reply == nullptr) return false;
  char** names = nullptr;
  // This format copies the strings into a null-terminated array, so the names and the reply are
  // freed separately.
  g.variant_get(reply, "(^as)", &names);
  bool found = false;
  for (char** name = names; name != nullptr && *name != nullptr; ++name)
    found = found || std::string_view(*name) == kService;
  g.strfreev(names);
  g.variant_unref(reply);
  return found;
}

}  // namespace

bool notification_service_present() {
  auto loaded = gio::gio_calls();
  if (!loaded) return false;
  const gio::GioCalls& g = **loaded;
  gio::Error* error = nullptr;
  gio::DBusConnection* bus = g.bus_get_sync(gio::kBusSession, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g.error_free(error);
    return false;
  }
  // The second question is asked only if the first says no, so a bus that hangs can cost two
  // timeouts, 4 seconds in all.
  const bool present = has_owner(g, bus) || activatable(g, bus);
  g.object_unref(bus);
  return present;
}

NotificationSwitches notification_switches(const std::vector<NotificationApp>& apps) {
  NotificationSwitches out;
  // Without GIO there are no desktop settings to read: "on, none off".
  auto loaded = gio::gio_calls();
  if (!loaded) return out;
  const gio::GioCalls& g = **loaded;
  gio::SettingsSchema* schema = lookup(g, kSchema);
  if (schema == nullptr) return out;
  out.system = read_flag(g, schema, nullptr, "show-banners");
  g.settings_schema_unref(schema);
  gio::SettingsSchema* app_schema = lookup(g, kAppSchema);
  if (app_schema == nullptr) return out;
  // Per-app settings live at a path of our choosing only in a relocatable schema.
  if (g.settings_schema_get_path(app_schema) != nullptr) {
    g.settings_schema_unref(app_schema);
    return out;
  }
  for (const auto& app : apps) {
    // The id must be one segment of the path: a slash would lead to another path, and an empty id
    // would give "//", which GSettings does not accept. An app skipped here is not reported as
    // off.
    if (app.settings_id.empty() || app.settings_id.find('/') != std::string::npos) continue;
    std::string path = std::string(kAppPath) + app.settings_id + "/";
    if (!read_flag(g, app_schema, path.c_str(), "enable")) out.apps_off.push_back(app.display_name);
  }
  g.settings_schema_unref(app_schema);
  return out;
}

}  // namespace tessivar::platform
