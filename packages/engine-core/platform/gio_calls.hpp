// gio_calls: the few GLib, GIO and libsecret functions the credential store,
// the notification switches and the content-type guess call, declared by hand and bound at their
// first use, so neither library is mapped at the engine's start (with
// GObject, GLib, libmount, libselinux and libblkid behind them). Each table
// is one list: gio_calls_check.cpp compares every entry with the
// libraries' own headers, and a signature that drifts fails the build.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace tessivar::platform::gio {

// GError's layout: the domain quark, the code, the text.
struct Error {
  std::uint32_t domain;
  int code;
  char* message;
};
// Only ever pointed to.
struct Cancellable;
struct DBusConnection;
struct Variant;
struct VariantType;
struct SettingsSchemaSource;
struct SettingsSchema;
struct Settings;
struct SettingsBackend;
struct SecretSchema;

inline constexpr int kBusSession = 2;                 // G_BUS_TYPE_SESSION
inline constexpr unsigned kCallFlagsNone = 0;         // G_DBUS_CALL_FLAGS_NONE
inline constexpr int kIoErrorNotFound = 1;            // G_IO_ERROR_NOT_FOUND
inline constexpr int kIoErrorDbusError = 36;          // G_IO_ERROR_DBUS_ERROR
inline constexpr unsigned kSchemaNone = 0;            // SECRET_SCHEMA_NONE
inline constexpr unsigned kAttributeString = 0;       // SECRET_SCHEMA_ATTRIBUTE_STRING
inline constexpr const char* kDefaultCollection = "default";  // SECRET_COLLECTION_DEFAULT

// X(member, C name, pointer type) for each call, GIO's (with GObject's and
// GLib's, reached through GIO) and libsecret's.
#define TESSIVAR_GIO_CALLS(X)                                                                                       \
  X(bus_get_sync, g_bus_get_sync, DBusConnection* (*)(int, Cancellable*, Error**))                                  \
  X(dbus_connection_call_sync, g_dbus_connection_call_sync,                                                         \
    Variant* (*)(DBusConnection*, const char*, const char*, const char*, const char*, Variant*, const VariantType*, \
                 unsigned, int, Cancellable*, Error**))                                                             \
  X(io_error_quark, g_io_error_quark, std::uint32_t (*)())                                                          \
  X(object_unref, g_object_unref, void (*)(void*))                                                                  \
  X(variant_unref, g_variant_unref, void (*)(Variant*))                                                             \
  X(variant_new, g_variant_new, Variant* (*)(const char*, ...))                                                     \
  X(variant_get, g_variant_get, void (*)(Variant*, const char*, ...))                                               \
  X(error_free, g_error_free, void (*)(Error*))                                                                     \
  X(free, g_free, void (*)(void*))                                                                                  \
  X(strfreev, g_strfreev, void (*)(char**))                                                                         \
  X(content_type_guess, g_content_type_guess, char* (*)(const char*, const unsigned char*, std::size_t, int*))      \
  X(content_type_can_be_executable, g_content_type_can_be_executable, int (*)(const char*))                         \
  X(content_type_is_a, g_content_type_is_a, int (*)(const char*, const char*))                                      \
  X(settings_schema_source_get_default, g_settings_schema_source_get_default, SettingsSchemaSource* (*)())          \
  X(settings_schema_source_lookup, g_settings_schema_source_lookup,                                                 \
    SettingsSchema* (*)(SettingsSchemaSource*, const char*, int))                                                   \
  X(settings_schema_has_key, g_settings_schema_has_key, int (*)(SettingsSchema*, const char*))                      \
  X(settings_schema_get_path, g_settings_schema_get_path, const char* (*)(SettingsSchema*))                         \
  X(settings_schema_unref, g_settings_schema_unref, void (*)(SettingsSchema*))                                      \
  X(settings_new_full, g_settings_new_full, Settings* (*)(SettingsSchema*, SettingsBackend*, const char*))          \
  X(settings_get_boolean, g_settings_get_boolean, int (*)(Settings*, const char*))

#define TESSIVAR_SECRET_CALLS(X)                                                                                   \
  X(schema_new, secret_schema_new, SecretSchema* (*)(const char*, unsigned, ...))                                  \
  X(password_lookup_sync, secret_password_lookup_sync, char* (*)(const SecretSchema*, Cancellable*, Error**, ...)) \
  X(password_store_sync, secret_password_store_sync,                                                               \
    int (*)(const SecretSchema*, const char*, const char*, const char*, Cancellable*, Error**, ...))               \
  X(password_clear_sync, secret_password_clear_sync, int (*)(const SecretSchema*, Cancellable*, Error**, ...))     \
  X(password_free, secret_password_free, void (*)(char*))

#define TESSIVAR_CALL_MEMBER(member, symbol, ...) std::type_identity_t<__VA_ARGS__> member = nullptr;

struct GioCalls {
  TESSIVAR_GIO_CALLS(TESSIVAR_CALL_MEMBER)
};

struct SecretCalls {
  TESSIVAR_SECRET_CALLS(TESSIVAR_CALL_MEMBER)
};

#undef TESSIVAR_CALL_MEMBER

// GIO bound at the first call; later calls give the same table, or the same
// error when it could not be loaded.
Result<const GioCalls*, std::string> gio_calls();

// libsecret (and GIO with it) bound at the first call, likewise.
Result<const SecretCalls*, std::string> secret_calls();

}  // namespace tessivar::platform::gio
