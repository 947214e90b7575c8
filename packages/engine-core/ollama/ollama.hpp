// ollama: the local model runtime as the engine sees it: its fixed port and
// version, its address, where its program is installed, whether it answers,
// the error text of its replies and its log. The process itself is
// ollama/supervisor's, the model lists ollama/models'.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::ollama {

inline constexpr std::uint16_t kPort = 48500;
// The runtime version this engine installs.
inline constexpr std::string_view kVersion = "v0.35.1";
inline constexpr std::string_view kProgramName = "ollama";
inline constexpr std::string_view kLogName = "ollama.log";
// A status request waits at most this long for the runtime.
inline constexpr std::chrono::milliseconds kPingLimit{800};

// kPort; a test build that does not hold the port's lock points it away.
std::uint16_t port();

// Anything that can load or unload a model (a model call, a creation, an
// unload, a delete, a start or stop of the runtime) notes a change first; a
// read of the loaded models taken before a change no longer stands.
// Process-wide, as the runtime's port is.
void note_memory_change();
std::uint64_t memory_changes();

// "http://127.0.0.1:48500", no trailing slash; callers append "/api/...".
std::string base_url();

// <runtime dir>/ollama-<version>: the installer puts the runtime there.
std::filesystem::path runtime_folder();

// The runtime program in `folder`: <folder>/ollama, else <folder>/bin/ollama;
// only a file counts (a folder of that name does not).
std::optional<std::filesystem::path> exe_path(const std::filesystem::path& folder);

// exe_path of runtime_folder() finds the program; looks at the disk each time.
bool is_installed();

// The runtime answered GET /api/version with a 2xx status within 800 ms.
boost::asio::awaitable<bool> ping();

// The "error" string of a reply body that is a JSON object; nothing for any
// other body (not JSON, not an object, no "error", "error" not a string).
std::optional<std::string> error_text(std::string_view body);

// POST <url> with the JSON body, the shape of every runtime call that sends
// one.
net::HttpRequest json_post(std::string url, const nlohmann::json& body);

// GET <base><path> on the kept connections to the runtime, read whole.
boost::asio::awaitable<Result<net::HttpResponse, net::HttpError>> runtime_get(
    std::string path, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// `method` <base><path> with the JSON body on the kept connections, read
// whole; no time limit.
boost::asio::awaitable<Result<net::HttpResponse, net::HttpError>> runtime_send(std::string method, std::string path,
                                                                               const nlohmann::json& body);

// <engine folder>/logs/ollama.log, where the runtime's output goes. Only
// builds the path.
std::filesystem::path log_path();

// The whole runtime log as valid UTF-8 (bad sequences become U+FFFD); empty
// when it cannot be read.
std::string read_log();

}  // namespace tessivar::ollama
