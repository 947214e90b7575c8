// Test helper: a loopback port for a double that must listen where the code
// under test looks for it, before that code starts, so it cannot bind port 0
// and hand its socket over. Claimed machine-wide for the life of the
// process: two test runs on one machine (two checkouts, a run beside a
// benchmark) never get the same port.
#pragma once

#include <cstdint>

namespace tessivar::testing {

// A port free on 127.0.0.1 and claimed by no other process through this
// call; 0 when none was found. Never from the kernel's range for outgoing
// connections, so no client socket takes it before the double binds.
std::uint16_t claim_free_port();

}  // namespace tessivar::testing
