// Compiled into the binaries whose tests serve the runtime's double: each
// test process serves it on a port of its own rather than the runtime's
// fixed one, which another test run on this machine may be using. The
// engine's code reads the port through its test hook; child engines and
// their runtimes inherit the variable.
#include "support/free_port.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const bool kRuntimePortSet = [] {
  std::uint16_t port = tessivar::testing::claim_free_port();
  if (port == 0) {
    std::fputs("no free loopback port for the runtime's double\n", stderr);
    std::abort();
  }
  ::setenv("TESSIVAR_TEST_PORT_RUNTIME", std::to_string(port).c_str(), 1);
  return true;
}();

}  // namespace
