// tessivar-identity-serve: the identity service and the maker's backend as
// loopback doubles, for the browser tests' sign-in. Prints one JSON line
// with what the engine needs to sign in there (the identity domain, the
// test CA's file, the backend's address, the client id) and serves until
// standard input closes; the CA's folder goes with it.
#include "doubles/identity_double.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>

int main() {
  using namespace tessivar;
  constexpr const char* kClientId = "tessivar-front-test";
  doubles::IdentityDouble identity(kClientId);
  if (!identity.ok()) {
    std::fputs("the identity double could not start (no test CA)\n", stderr);
    return 1;
  }
  doubles::BackendDouble backend;
  nlohmann::json line = {
      {"domain", identity.domain()},
      {"caFile", identity.ca_file().string()},
      {"backendUrl", backend.url()},
      {"clientId", kClientId},
  };
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
