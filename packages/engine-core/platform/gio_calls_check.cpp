// Holds the hand-written GIO and libsecret tables to the libraries' own
// headers; compiles to nothing. The only source that includes them.
#include "platform/gio_calls.hpp"

#include "platform/abi_mirror.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstddef>
#include <string_view>

namespace gio = tessivar::platform::gio;

// A library type and its hand-written counterpart are distinct to the compiler, so function
// pointers naming them differ too. Each type the tables' signatures use therefore needs its pair
// here, ahead of the lists' expansion.
TESSIVAR_ABI_STANDS_FOR(::GError, gio::Error)
TESSIVAR_ABI_STANDS_FOR(::GCancellable, gio::Cancellable)
TESSIVAR_ABI_STANDS_FOR(::GDBusConnection, gio::DBusConnection)
TESSIVAR_ABI_STANDS_FOR(::GVariant, gio::Variant)
TESSIVAR_ABI_STANDS_FOR(::GVariantType, gio::VariantType)
TESSIVAR_ABI_STANDS_FOR(::GSettingsSchemaSource, gio::SettingsSchemaSource)
TESSIVAR_ABI_STANDS_FOR(::GSettingsSchema, gio::SettingsSchema)
TESSIVAR_ABI_STANDS_FOR(::GSettings, gio::Settings)
TESSIVAR_ABI_STANDS_FOR(::GSettingsBackend, gio::SettingsBackend)
TESSIVAR_ABI_STANDS_FOR(::SecretSchema, gio::SecretSchema)

#define TESSIVAR_GIO_SAME(member, symbol, ...) TESSIVAR_ABI_SAME(gio::GioCalls, member, symbol)
#define TESSIVAR_SECRET_SAME(member, symbol, ...) TESSIVAR_ABI_SAME(gio::SecretCalls, member, symbol)
TESSIVAR_GIO_CALLS(TESSIVAR_GIO_SAME)
TESSIVAR_SECRET_CALLS(TESSIVAR_SECRET_SAME)

static_assert(sizeof(gio::Error) == sizeof(::GError) && offsetof(gio::Error, domain) == offsetof(::GError, domain) &&
              offsetof(gio::Error, code) == offsetof(::GError, code) &&
              offsetof(gio::Error, message) == offsetof(::GError, message));
// The calls take these as plain integers, so a wrong number would still compile where it is used
// and go wrong only at run time.
static_assert(gio::kBusSession == G_BUS_TYPE_SESSION);
static_assert(gio::kCallFlagsNone == G_DBUS_CALL_FLAGS_NONE);
// Error codes are numbered per domain, so this one and the next mean something only in an error
// whose domain is io_error_quark().
static_assert(gio::kIoErrorNotFound == G_IO_ERROR_NOT_FOUND);
static_assert(gio::kIoErrorDbusError == G_IO_ERROR_DBUS_ERROR);
static_assert(gio::kSchemaNone == SECRET_SCHEMA_NONE);
static_assert(gio::kAttributeString == SECRET_SCHEMA_ATTRIBUTE_STRING);
// Wrapped in a string_view to compare the characters; a bare == would compare two pointers.
static_assert(std::string_view(gio::kDefaultCollection) == SECRET_COLLECTION_DEFAULT);
// The schema's attribute types travel through varargs as ints.
static_assert(sizeof(SecretSchemaAttributeType) == sizeof(int));
