// hardware/nvidia: the GPUs that nvidia-smi reports, with their memory.
// Owns the one query (the tool from PATH, two seconds at most) and the
// parsing of its CSV rows, which is pure and tested on recorded output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::hardware {

struct NvidiaGpu {
  std::string name;
  std::uint64_t total = 0;  // bytes
  std::uint64_t used = 0;   // bytes
  bool operator==(const NvidiaGpu&) const = default;
};

// "name, total MiB, used MiB" lines; rows whose memory fields are not
// numbers ([N/A]) are skipped, further fields ignored.
std::vector<NvidiaGpu> parse_nvidia_csv(std::string_view text);

// The rows in the tool's order; empty when the tool is missing, fails or
// takes longer than two seconds.
boost::asio::awaitable<std::vector<NvidiaGpu>> query_nvidia();

}  // namespace tessivar::hardware
