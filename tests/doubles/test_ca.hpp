// doubles/test_ca: the one test CA of a test process. CURL_CA_BUNDLE names a
// single file, so every TLS double (the identity service, the custom
// endpoints) signs its certificate with this CA and a test points the
// engine at ca_file() once.
#pragma once

#include "doubles/http_double.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::doubles {

// Made on first use in a temp folder that is removed at exit; nullptr when
// openssl could not make it.
const TlsIdentity* shared_test_ca();

// A fresh server certificate from the shared CA, in a folder of its own
// (make_server_cert writes fixed file names).
std::optional<TlsIdentity> shared_server_cert(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ips = {"127.0.0.1"});

}  // namespace tessivar::doubles
