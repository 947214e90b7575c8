#include "platform/file_manager.hpp"

#include "platform/gio_calls.hpp"

namespace tessivar::platform {

namespace {

// A file manager that answers at all answers at once; one that hangs must
// not hold the window for long.
constexpr int kCallMs = 5000;

std::string error_text(const gio::GioCalls& g, gio::Error* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "no answer";
  if (error != nullptr) g.error_free(error);
  return text;
}

}  // namespace

Status<std::string> show_in_file_manager(std::string_view uri) {
  auto loaded = gio::gio_calls();
  if (!loaded) return Err(std::move(loaded.error()));
  const gio::GioCalls& g = **loaded;
  gio::Error* error = nullptr;
  gio::DBusConnection* bus = g.bus_get_sync(gio::kBusSession, nullptr, &error);
  if (bus == nullptr) return Err(error_text(g, error));
  const std::string item(uri);
  const char* items[] = {item.c_str(), nullptr};
  // ShowItems(as uris, s startup id); the call takes the floating value.
  gio::Variant* params = g.variant_new("(^ass)", items, "");
  gio::Variant* reply = g.dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      params, nullptr, gio::kCallFlagsNone, kCallMs, nullptr, &error);
  g.object_unref(bus);
  if (reply == nullptr) return Err(error_text(g, error));
  g.variant_unref(reply);
  return Ok{};
}

}  // namespace tessivar::platform
