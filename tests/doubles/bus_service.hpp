// The frame of the session-bus doubles (fake_file_manager,
// fake_notifications): owns one name on the bus of DBUS_SESSION_BUS_ADDRESS,
// serves one interface at one object path, prints "ready" once the name is
// owned, and ends when the bus goes away or the name is lost. GIO only.
#pragma once

#include <gio/gio.h>

#include <cstdio>

namespace tessivar::doubles {

struct BusService {
  const char* name;
  const char* object_path;
  const char* interface_xml;
  GDBusInterfaceMethodCallFunc on_call;
};

namespace bus_service_detail {

inline GMainLoop* loop = nullptr;
inline GDBusNodeInfo* node = nullptr;
inline const BusService* service = nullptr;
inline GDBusInterfaceVTable vtable{};

inline void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  g_dbus_connection_register_object(bus, service->object_path, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
}

inline void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

inline void on_lost(GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(loop); }

}  // namespace bus_service_detail

// Runs the service until the bus or the name is gone; the exit status.
inline int serve_on_session_bus(const BusService& served) {
  namespace d = bus_service_detail;
  d::service = &served;
  d::vtable.method_call = served.on_call;
  d::node = g_dbus_node_info_new_for_xml(served.interface_xml, nullptr);
  d::loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, served.name, G_BUS_NAME_OWNER_FLAGS_NONE, d::on_bus, d::on_name, d::on_lost,
                 nullptr, nullptr);
  g_main_loop_run(d::loop);
  return 0;
}

}  // namespace tessivar::doubles
