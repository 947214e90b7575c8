// net/curl_calls: the libcurl functions the curl engine calls, bound at the
// first outbound request instead of at the program's start, so a start maps
// neither libcurl nor the libraries behind it (GnuTLS, Kerberos, LDAP, SSH,
// RTMP and more: some thirty). The entries take their types from curl.h
// itself, so the table cannot drift from the library's declarations.
#pragma once

#include "base/result.hpp"

#include <curl/curl.h>

#include <string>

namespace tessivar::net::detail {

// X(member, C name) for each call.
#define TESSIVAR_CURL_CALLS(X)                     \
  X(global_init, curl_global_init)                 \
  X(easy_init, curl_easy_init)                     \
  X(easy_setopt, curl_easy_setopt)                 \
  X(easy_pause, curl_easy_pause)                   \
  X(easy_cleanup, curl_easy_cleanup)               \
  X(easy_strerror, curl_easy_strerror)             \
  X(slist_append, curl_slist_append)               \
  X(slist_free_all, curl_slist_free_all)           \
  X(multi_init, curl_multi_init)                   \
  X(multi_add_handle, curl_multi_add_handle)       \
  X(multi_remove_handle, curl_multi_remove_handle) \
  X(multi_perform, curl_multi_perform)             \
  X(multi_info_read, curl_multi_info_read)         \
  X(multi_poll, curl_multi_poll)                   \
  X(multi_wakeup, curl_multi_wakeup)               \
  X(share_init, curl_share_init)                   \
  X(share_setopt, curl_share_setopt)               \
  X(share_cleanup, curl_share_cleanup)

#define TESSIVAR_CURL_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;

struct CurlCalls {
  TESSIVAR_CURL_CALLS(TESSIVAR_CURL_MEMBER)
};

#undef TESSIVAR_CURL_MEMBER

// libcurl bound at the first call; later calls give the same table, or the
// same error (naming the library and the loader's reason).
Result<const CurlCalls*, std::string> curl_calls();

// The table, for code that runs only after a transfer's setup bound it.
const CurlCalls& curl();

}  // namespace tessivar::net::detail
