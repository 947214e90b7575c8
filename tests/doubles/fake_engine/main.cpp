// fake_engine: a stand-in for tessivar-engine that the hub's tests start as
// `<copy> serve` or `<copy> --version`. Its switches are environment
// variables (doubles/fake_engine.hpp).
#include "account/config.hpp"
#include "base/ascii.hpp"
#include "base/programs.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "clients/clients.hpp"
#include "clients/record.hpp"
#include "doubles/fake_engine.hpp"
#include "doubles/http_double.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "net/form.hpp"
#include "paths/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using nlohmann::json;
namespace doubles = tessivar::doubles;

// A variable set to the empty string still comes back as a value; only an unset one gives nullopt,
// so callers that test for presence react to an empty setting too.
std::optional<std::string> env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The override is used verbatim. The text "none" tells ping_reply and main to leave the version
// out.
std::string version() { return env(doubles::kFakeEngineVersion).value_or(std::string(tessivar::kEngineVersion)); }

// One line per record, in one write on an O_APPEND descriptor, so the runs
// and requests of several copies never interleave within a line.
void record(const json& line) {
  auto file = env(doubles::kFakeEngineRecord);
  if (!file) return;
  std::string text = tessivar::json::write_compact(line) + "\n";
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The count is ignored: finishing a short write with a second one could let another copy's line
  // in between.
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// The query's value of `key`, decoded; nothing when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The pair and its '&' go together; the last pair has no '&', and min keeps the removal within
    // the view. "app=hub&nonce=7" loses 8 characters in the first round, which leaves "nonce=7".
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    // The name is decoded before it is compared, and a pair without '=' is all name. The first
    // match wins.
    if (tessivar::net::percent_decode(pair.substr(0, eq), true) != key) continue;
    return eq == std::string_view::npos ? std::string() : tessivar::net::percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// The secret of the app's record under HOME, as the engine would know it.
std::optional<std::string> secret_of(const std::string& app) {
  // For a ping the id comes straight from the query, so it is checked before it becomes part of a
  // file name.
  if (!tessivar::clients::is_valid_app_id(app)) return std::nullopt;
  auto bytes = tessivar::files::read(tessivar::paths::clients_dir() / (app + ".json"));
  if (!bytes) return std::nullopt;
  auto client = tessivar::clients::parse_record(*bytes);
  if (!client) return std::nullopt;
  return client->secret;
}

json ping_reply(const tessivar::doubles::ReceivedRequest& request) {
  json reply = {
      {"api", 1},
      {"backend", env(doubles::kFakeEngineBackend).value_or(tessivar::account::auth_config_from_env().backend_url)},
      {"engine", env(doubles::kFakeEngineMarker).value_or("tessivar")},
  };
  if (version() != "none") reply["version"] = version();
  std::string proof = env(doubles::kFakeEngineProof).value_or("");
  auto app = query_value(request.target, "app");
  auto nonce = query_value(request.target, "nonce");
  auto secret = app ? secret_of(*app) : std::nullopt;
  // The proof needs a readable record for the app and a nonce; lacking either, the reply goes out
  // without one. "wrong" needs them too, since its branch comes after this test.
  if (proof == "none" || !secret || !nonce) return reply;
  reply["proof"] = tessivar::clients::ping_proof(proof == "wrong" ? "another secret" : *secret, *nonce);
  return reply;
}

// A guarded route's answer, scripted by the file that `script_env` names:
// its first line is the status, the rest the body. Without the file, the
// route's own answer when nothing is scripted.
void scripted_reply(const doubles::ReceivedRequest& request, doubles::Connection& c, const char* script_env,
                    int unscripted_status, std::string_view unscripted_body) {
  // The record is read anew for each request, so one written or changed after the start counts at
  // once.
  auto secret = secret_of("hub");
  if (!secret || request.header("Authorization") != "Bearer " + *secret || request.header("x-engine-api") != "1") {
    c.reply(401, R"({"error":{"code":"unauthorized","message":"Unknown client."}})");
    return;
  }
  auto file = env(script_env);
  std::optional<std::string> script;
  if (file) {
    // A file that is named but can't be read leaves the script empty, and the unscripted answer is
    // sent as if no file were named. Reading it per request lets a test change the script while
    // the double runs.
    if (auto bytes = tessivar::files::read(*file)) script = std::move(*bytes);
  }
  if (!script) {
    c.reply(unscripted_status, unscripted_body, {{"Content-Type", "application/json"}});
    return;
  }
  std::string_view text(*script);
  auto end = text.find('\n');
  // A script of "503", a line feed and "{}" gives status 503 and body "{}". A first line that
  // isn't accepted as a number gives 500, and a script without a line feed has an empty body.
  int status = static_cast<int>(tessivar::ascii::parse_u64(text.substr(0, end), 999).value_or(500));
  c.reply(status, end == std::string_view::npos ? std::string_view() : text.substr(end + 1),
          {{"Content-Type", "application/json"}});
}

int serve() {
  // Comes before the port is opened, so this copy never listens. Text that is no number exits with
  // 0.
  if (auto code = env(doubles::kFakeEngineExit)) return std::atoi(code->c_str());
  std::uint16_t port = tessivar::programs::kDefaultPort;
  if (auto text = env("TESSIVAR_ENGINE_PORT"))
    port = static_cast<std::uint16_t>(tessivar::ascii::parse_u64(*text, 65535).value_or(port));
  std::string error;
  auto server = doubles::HttpDouble::on_port(
      port,
      [](const doubles::ReceivedRequest& request, doubles::Connection& c) {
        // Recorded before any routing, so requests answered 401 or 404 are in the file too.
        // make_valid comes first because the JSON text has to be UTF-8, which a raw target need
        // not be.
        record({{"method", request.method}, {"target", tessivar::utf8::make_valid(request.target)}});
        std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
        if (request.method == "GET" && path == "/engine/v1/account/token") {
          return scripted_reply(request, c, doubles::kFakeEngineToken, 401,
                                R"({"error":{"code":"signed_out","message":"Sign in to Tessivar first."}})");
        }
        if (request.method == "POST" && path == "/engine/v1/darovo/ground-all")
          return scripted_reply(request, c, doubles::kFakeEngineGround, 200, R"({"counts":{},"grounded":0})");
        // A known path with another method ends here as well. Ping is the one route answered
        // without an Authorization check.
        if (request.method != "GET" || path != "/engine/v1/ping") {
          c.reply(404, R"({"error":{"code":"not_found","message":"Not found."}})");
          return;
        }
        c.reply(200, tessivar::json::write_compact(ping_reply(request)), {{"Content-Type", "application/json"}});
      },
      error);
  if (!server) {
    std::fprintf(stderr, "fake_engine: port %u: %s\n", static_cast<unsigned>(port), error.c_str());
    return 1;
  }
  // The server is a local of this function, so the sleep keeps it alive; its fixed length also
  // ends a copy that nobody stops.
  std::this_thread::sleep_for(doubles::kFakeEngineLifetime);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  json argv_list = json::array();
  for (int i = 0; i < argc; ++i) argv_list.push_back(tessivar::utf8::make_valid(argv[i]));
  // Written before the command is looked at, so a run that hangs, exits early or has an unknown
  // command still leaves its record.
  record({{"argv", argv_list}, {"pid", ::getpid()}});
  std::string_view command = argc > 1 ? argv[1] : "serve";
  if (command == "--version") {
    // Delays --version alone; after the sleep the version is still printed.
    if (env(doubles::kFakeEngineHang)) std::this_thread::sleep_for(doubles::kFakeEngineLifetime);
    if (version() != "none") std::printf("%s\n", version().c_str());
    return 0;
  }
  if (command == "serve") return serve();
  std::fprintf(stderr, "fake_engine: unknown command %s\n", argv[1]);
  return 2;
}
