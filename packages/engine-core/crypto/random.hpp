// random: bytes from the operating system's cryptographic random source.
// There is no fallback: if the kernel cannot give us random bytes the process
// stops, because a weaker source would make guessable secrets.
#pragma once

#include <cstdint>
#include <span>

namespace tessivar::crypto {

// Fills `out` from getrandom(2); aborts the process when the source fails.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace tessivar::crypto
