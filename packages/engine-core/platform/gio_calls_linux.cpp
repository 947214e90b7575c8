/*
 * Fills the GIO and libsecret call tables by symbol name through bound_once. secret_calls() binds
 * GIO first and passes on its error, so a usable libsecret table implies a usable GIO one.
 */
#include "platform/gio_calls.hpp"

#include "platform/lazy_library.hpp"

namespace tessivar::platform::gio {

// The #symbol turns the C name into the string looked up.
#define TESSIVAR_BIND_CALL(member, symbol, ...) binder.bind(calls.member, #symbol);

Result<const GioCalls*, std::string> gio_calls() {
  return bound_once<GioCalls>("GIO", "libgio-2.0.so.0",
                              [](TableBinder& binder, GioCalls& calls) { TESSIVAR_GIO_CALLS(TESSIVAR_BIND_CALL) });
}

Result<const SecretCalls*, std::string> secret_calls() {
  // libsecret's calls need GIO's for the bus and its errors.
  if (auto gio = gio_calls(); !gio) return Err(std::move(gio).error());
  return bound_once<SecretCalls>("SECRET", "libsecret-1.so.0", [](TableBinder& binder, SecretCalls& calls) {
    TESSIVAR_SECRET_CALLS(TESSIVAR_BIND_CALL)
  });
}

#undef TESSIVAR_BIND_CALL

}  // namespace tessivar::platform::gio
