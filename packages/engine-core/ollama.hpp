// ollama: the local model runtime as the engine sees it: its fixed port and
// version, whether its program is installed in the runtime folder, and
// whether it answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tessivar::ollama {

inline constexpr std::uint16_t kPort = 48500;
// The runtime version this engine installs.
inline constexpr std::string_view kVersion = "v0.35.1";
inline constexpr std::string_view kProgramName = "ollama";
// A status request waits at most this long for the runtime.
inline constexpr std::chrono::milliseconds kPingLimit{800};

// The runtime program is present in paths::runtime_dir().
bool is_installed();

// The runtime answered GET /api/version with a 2xx status within 800 ms.
boost::asio::awaitable<bool> ping();

}  // namespace tessivar::ollama
