// The Secret Service form of the credential store (libsecret), and the
// choice between it and the file store. GLib stays inside this file.
#include "platform/credential_store.hpp"

#include "files/log.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>

namespace tessivar::platform {
namespace {

// A generic entry; the label is what the Windows store calls the target
// name, "<user>.<service>", so the entry reads the same in a keyring viewer.
const SecretSchema kSchema = {
    "com.tessivar.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// How long the bus may take to say whether a Secret Service is there
// (it may be started on demand).
constexpr int kProbeMillis = 3000;

// The GLib error's text; it names the D-Bus failure, never the secret.
CredentialError take_error(GError* error) {
  CredentialError out{CredentialError::Kind::kFailed, error ? error->message : "unknown failure"};
  if (error && error->domain == G_IO_ERROR &&
      (error->code == G_IO_ERROR_DBUS_ERROR || error->code == G_IO_ERROR_NOT_FOUND))
    out.kind = CredentialError::Kind::kUnavailable;
  g_clear_error(&error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::string, CredentialError> get(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", s.c_str(), "user",
                                                u.c_str(), nullptr);
    if (error) return Err(take_error(error));
    if (!secret) return Err(CredentialError{CredentialError::Kind::kNotFound, {}});
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
    return out;
  }

  Status<CredentialError> set(std::string_view service, std::string_view user,
                              std::string_view secret) override {
    std::string s(service), u(user), value(secret);
    std::string label = u + "." + s;
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service", s.c_str(),
                                                 "user", u.c_str(), nullptr);
    std::fill(value.begin(), value.end(), '\0');
    if (error) return Err(take_error(error));
    if (!stored) return Err(CredentialError{CredentialError::Kind::kFailed, "The secret was not stored."});
    return Ok{};
  }

  Status<CredentialError> remove(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error) return Err(take_error(error));
    if (!removed) return Err(CredentialError{CredentialError::Kind::kNotFound, {}});
    return Ok{};
  }

  std::string_view kind() const override { return "secret service"; }
};

// True when something answers as org.freedesktop.secrets on the session bus;
// a Ping starts an activatable service, so a keyring that is installed but
// idle counts as there.
bool secret_service_answers() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kProbeMillis, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::shared_ptr<CredentialStore> open_credential_store() {
  if (secret_service_answers()) {
    main::log("credentials: using the secret service");
    return std::make_shared<SecretServiceStore>();
  }
  std::filesystem::path file = credential_file();
  main::log("credentials: no secret service on the session bus, using the file store " + file.string());
  return file_credential_store(std::move(file));
}

}  // namespace tessivar::platform
