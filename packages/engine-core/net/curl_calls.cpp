/*
 * Binds the header's list of libcurl functions into one table, expanding it to one bind per entry.
 */
#include "net/curl_calls.hpp"

#include "platform/lazy_library.hpp"

namespace tessivar::net::detail {

Result<const CurlCalls*, std::string> curl_calls() {
  return platform::bound_once<CurlCalls>("CURL", "libcurl.so.4", [](platform::TableBinder& binder, CurlCalls& calls) {
#define TESSIVAR_BIND_CALL(member, symbol) binder.bind(calls.member, #symbol);
    TESSIVAR_CURL_CALLS(TESSIVAR_BIND_CALL)
#undef TESSIVAR_BIND_CALL
  });
}

const CurlCalls& curl() {
  // Dereferenced unchecked: curl_calls() must be able to succeed before anything calls this.
  static const CurlCalls* const calls = *curl_calls();
  return *calls;
}

}  // namespace tessivar::net::detail
