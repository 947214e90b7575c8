// The Secret Service form of the credential store (libsecret), and the
// choice between it and the file store. libsecret and GIO are loaded at the
// first secret (gio_calls), never at the engine's start.
#include "platform/credential_store.hpp"

#include "files/log.hpp"
#include "platform/gio_calls.hpp"

#include <algorithm>
#include <mutex>
#include <string>

namespace tessivar::platform {
namespace {

// How long the bus may take to say whether a Secret Service is there
// (it may be started on demand).
constexpr int kProbeMillis = 3000;

// The GLib error's text; it names the D-Bus failure, never the secret.
CredentialError take_error(const gio::GioCalls& g, gio::Error* error) {
  CredentialError out{CredentialError::Kind::kFailed, error ? error->message : "unknown failure"};
  if (error && error->domain == g.io_error_quark() &&
      (error->code == gio::kIoErrorDbusError || error->code == gio::kIoErrorNotFound))
    out.kind = CredentialError::Kind::kUnavailable;
  if (error) g.error_free(error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(const gio::GioCalls& g, const gio::SecretCalls& s)
      : g_(g),
        s_(s),
        // A generic entry keyed by service and user; the label is what the
        // Windows store calls the target name.
        schema_(s.schema_new("com.tessivar.Credential", gio::kSchemaNone, "service", gio::kAttributeString, "user",
                             gio::kAttributeString, nullptr)) {}

  Result<std::string, CredentialError> get(std::string_view service, std::string_view user) override {
    std::string sv(service), u(user);
    gio::Error* error = nullptr;
    char* secret = s_.password_lookup_sync(schema_, nullptr, &error, "service", sv.c_str(), "user", u.c_str(), nullptr);
    if (error) return Err(take_error(g_, error));
    if (!secret) return Err(CredentialError{CredentialError::Kind::kNotFound, {}});
    std::string out(secret);
    s_.password_free(secret);  // wipes the copy libsecret held
    return out;
  }

  Status<CredentialError> set(std::string_view service, std::string_view user, std::string_view secret) override {
    std::string sv(service), u(user), value(secret);
    std::string label = u + "." + sv;
    gio::Error* error = nullptr;
    int stored = s_.password_store_sync(schema_, gio::kDefaultCollection, label.c_str(), value.c_str(), nullptr, &error,
                                        "service", sv.c_str(), "user", u.c_str(), nullptr);
    std::fill(value.begin(), value.end(), '\0');
    if (error) return Err(take_error(g_, error));
    if (!stored) return Err(CredentialError{CredentialError::Kind::kFailed, "The secret was not stored."});
    return Ok{};
  }

  Status<CredentialError> remove(std::string_view service, std::string_view user) override {
    std::string sv(service), u(user);
    gio::Error* error = nullptr;
    int removed = s_.password_clear_sync(schema_, nullptr, &error, "service", sv.c_str(), "user", u.c_str(), nullptr);
    if (error) return Err(take_error(g_, error));
    if (!removed) return Err(CredentialError{CredentialError::Kind::kNotFound, {}});
    return Ok{};
  }

  std::string_view kind() const override { return "secret service"; }

 private:
  const gio::GioCalls& g_;
  const gio::SecretCalls& s_;
  const gio::SecretSchema* schema_;  // made once per store, kept for its life
};

// Where no store can be opened: every call fails as an unavailable store
// does, with the reason (which names a library, never a secret).
class UnavailableStore final : public CredentialStore {
 public:
  explicit UnavailableStore(std::string reason) : reason_(std::move(reason)) {}
  Result<std::string, CredentialError> get(std::string_view, std::string_view) override { return Err(error()); }
  Status<CredentialError> set(std::string_view, std::string_view, std::string_view) override { return Err(error()); }
  Status<CredentialError> remove(std::string_view, std::string_view) override { return Err(error()); }
  std::string_view kind() const override { return "unavailable"; }

 private:
  CredentialError error() const { return {CredentialError::Kind::kUnavailable, reason_}; }
  std::string reason_;
};

// True when something answers as org.freedesktop.secrets on the session bus;
// a Ping starts an activatable service, so a keyring that is installed but
// idle counts as there.
bool secret_service_answers(const gio::GioCalls& g) {
  gio::Error* error = nullptr;
  gio::DBusConnection* bus = g.bus_get_sync(gio::kBusSession, nullptr, &error);
  if (!bus) {
    if (error) g.error_free(error);
    return false;
  }
  gio::Variant* reply = g.dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                    "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                    gio::kCallFlagsNone, kProbeMillis, nullptr, &error);
  g.object_unref(bus);
  if (!reply) {
    if (error) g.error_free(error);
    return false;
  }
  g.variant_unref(reply);
  return true;
}

std::shared_ptr<CredentialStore> unavailable(std::string reason) {
  main::log("credentials: the secret service client is missing (" + reason + "), no store for secrets");
  return std::make_shared<UnavailableStore>("The secret service client is missing: " + reason);
}

// Chooses at the first call of any of its members, so a start that touches
// no secret never loads GIO nor waits for the bus.
class ChosenAtFirstUse final : public CredentialStore {
 public:
  Result<std::string, CredentialError> get(std::string_view service, std::string_view user) override {
    return chosen().get(service, user);
  }
  Status<CredentialError> set(std::string_view service, std::string_view user, std::string_view secret) override {
    return chosen().set(service, user, secret);
  }
  Status<CredentialError> remove(std::string_view service, std::string_view user) override {
    return chosen().remove(service, user);
  }
  std::string_view kind() const override { return chosen().kind(); }

 private:
  CredentialStore& chosen() const {
    std::call_once(once_, [this] { store_ = open_credential_store(); });
    return *store_;
  }
  mutable std::once_flag once_;
  mutable std::shared_ptr<CredentialStore> store_;
};

}  // namespace

std::shared_ptr<CredentialStore> open_credential_store() {
  // Without GIO the bus cannot be asked; without libsecret a keyring that
  // answers cannot be read. Either way the secrets it may hold are not
  // replaced by a file behind the user's back.
  auto g = gio::gio_calls();
  if (!g) return unavailable(g.error());
  if (secret_service_answers(**g)) {
    auto s = gio::secret_calls();
    if (!s) return unavailable(s.error());
    main::log("credentials: using the secret service");
    return std::make_shared<SecretServiceStore>(**g, **s);
  }
  std::filesystem::path file = credential_file();
  main::log("credentials: no secret service on the session bus, using the file store " + file.string());
  return file_credential_store(std::move(file));
}

std::shared_ptr<CredentialStore> credential_store_at_first_use() { return std::make_shared<ChosenAtFirstUse>(); }

}  // namespace tessivar::platform
