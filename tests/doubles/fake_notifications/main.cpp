// fake_notifications <record file>: serves org.freedesktop.Notifications on
// the session bus of DBUS_SESSION_BUS_ADDRESS, as a desktop's notification
// daemon does. Each Notify call appends "<summary> | <body>" to the record
// file; "ready" goes to standard output once the name is owned. Ends when
// the bus goes away or the name is lost.
#include "bus_service.hpp"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

const char* record_file = nullptr;
guint32 next_id = 1;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Notify") == 0) {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    if (FILE* out = std::fopen(record_file, "a")) {
      std::fprintf(out, "%s | %s\n", summary, body);
      std::fclose(out);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
    return;
  }
  if (std::strcmp(method, "GetCapabilities") == 0) {
    const gchar* none[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
    return;
  }
  if (std::strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tessivar", "1", "1.2"));
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  record_file = argv[1];
  return tessivar::doubles::serve_on_session_bus({kName, "/org/freedesktop/Notifications", kInterface, on_call});
}
