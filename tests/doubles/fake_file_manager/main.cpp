// fake_file_manager <record file>: serves org.freedesktop.FileManager1 on the
// session bus of DBUS_SESSION_BUS_ADDRESS. Each ShowItems call appends its
// URIs to the record file, one a line; "ready" goes to standard output once
// the name is owned. Ends when the bus goes away or the name is lost.
#include "bus_service.hpp"

#include <cstdio>

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

const char* record_file = nullptr;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(params, "(as&s)", &uris, &startup);
  if (FILE* out = std::fopen(record_file, "a")) {
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) std::fprintf(out, "%s %s\n", method, uri);
    std::fclose(out);
  }
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  record_file = argv[1];
  return tessivar::doubles::serve_on_session_bus({kName, "/org/freedesktop/FileManager1", kInterface, on_call});
}
