/*
 * Builds the runtime's address and paths, looks for its program, and makes the loopback calls to
 * it. The base address, the ping and both call helpers ask port() on each use, so they agree on
 * the server they reach. The one shared state is an atomic change counter: runtime_send raises it
 * before its call goes out, and the supervisor's record of loaded models compares it with an
 * earlier value to tell whether a list still stands.
 */
#include "ollama/ollama.hpp"

#include "base/test_hooks.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "net/loopback_get.hpp"
#include "net/loopback_post.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tessivar::ollama {

std::uint16_t port() { return test_hooks::fixed_port("RUNTIME", kPort); }

namespace {
std::atomic<std::uint64_t> memory_changes_{0};
}  // namespace

void note_memory_change() { memory_changes_.fetch_add(1); }

std::uint64_t memory_changes() { return memory_changes_.load(); }

std::string base_url() { return "http://127.0.0.1:" + std::to_string(port()); }

std::filesystem::path runtime_folder() { return paths::runtime_dir() / ("ollama-" + std::string(kVersion)); }

std::optional<std::filesystem::path> exe_path(const std::filesystem::path& folder) {
  for (auto candidate : {folder / kProgramName, folder / "bin" / kProgramName}) {
    if (platform::is_regular_file(candidate, platform::LastLink::Follow)) return candidate;
  }
  return std::nullopt;
}

bool is_installed() { return exe_path(runtime_folder()).has_value(); }

boost::asio::awaitable<bool> ping() {
  auto status = co_await net::loopback_get_status(port(), "/api/version", kPingLimit);
  // No status at all counts as not answering, and the test for it must come before the value is
  // read. 204 gives true; 301 and 500 give false.
  co_return status&&* status >= 200 && *status < 300;
}

std::optional<std::string> error_text(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("error");
  // An empty "error" string still comes back as a value, so callers must test the optional and not
  // the text.
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

net::HttpRequest json_post(std::string url, const nlohmann::json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::write_compact(body);
  return request;
}

boost::asio::awaitable<Result<net::HttpResponse, net::HttpError>> runtime_get(
    std::string path, std::optional<std::chrono::milliseconds> limit) {
  // A read notes no memory change, so a record of loaded models outlives it.
  co_return co_await net::loopback_call(port(), net::LoopbackCall{"GET", std::move(path), {}, {}, limit, std::nullopt});
}

// `body` is a reference and the coroutine starts only when awaited, so the caller must keep the
// JSON alive until then; the change is noted at that moment too.
boost::asio::awaitable<Result<net::HttpResponse, net::HttpError>> runtime_send(std::string method, std::string path,
                                                                               const nlohmann::json& body) {
  // Unloads and deletes: what the runtime holds may differ after them.
  note_memory_change();
  co_return co_await net::loopback_call(port(), net::LoopbackCall{std::move(method),
                                                                  std::move(path),
                                                                  {{"Content-Type", "application/json"}},
                                                                  json::write_compact(body),
                                                                  std::nullopt,
                                                                  std::nullopt});
}

std::filesystem::path log_path() { return paths::logs_dir() / kLogName; }

std::string read_log() {
  auto bytes = files::read(log_path());
  // A failed read and an empty log look the same to the caller.
  if (!bytes) return {};
  return utf8::make_valid(*bytes);
}

}  // namespace tessivar::ollama
