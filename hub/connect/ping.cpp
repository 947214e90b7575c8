// The ping and its verdict: what answers on the engine port is the user's
// own engine only when it gives the marker, proves the hub's secret, uses
// the hub's backend and is no older than the newest build.
#include "connect/connect.hpp"

#include "base/ascii.hpp"
#include "base/programs.hpp"
#include "clients/clients.hpp"
#include "crypto/uuid.hpp"
#include "json/value.hpp"
#include "net/body.hpp"
#include "net/form.hpp"
#include "net/http_client.hpp"

#include <openssl/crypto.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <utility>

namespace tessivar::connect {

namespace asio = boost::asio;

namespace {

// The engine answers a few hundred bytes; whatever else holds the port is
// not read past this.
constexpr std::size_t kPingBodyCap = 64 * 1024;

constexpr std::string_view kNotTheEngine = "it is not a Tessivar Engine";
constexpr std::string_view kNoProof = "it could not prove it is your Tessivar Engine";

const std::string* text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The checks in their order; the first that fails names the reason.
PingOutcome judge(const nlohmann::json& reply, std::string_view secret, std::string_view nonce,
                  std::string_view backend) {
  if (!reply.is_object()) return Refused{std::string(kNotTheEngine)};
  const std::string* engine = text_member(reply, "engine");
  if (engine == nullptr || *engine != "tessivar") return Refused{std::string(kNotTheEngine)};
  const std::string* proof = text_member(reply, "proof");
  if (proof == nullptr || !proof_matches(secret, nonce, *proof)) return Refused{std::string(kNoProof)};
  const std::string* answered = text_member(reply, "backend");
  if (answered == nullptr) return Refused{"it uses another Tessivar server (unknown)"};
  std::string_view kept = *answered;
  while (kept.ends_with('/')) kept.remove_suffix(1);
  if (kept != backend) return Refused{"it uses another Tessivar server (" + *answered + ")"};
  std::optional<std::string> version;
  if (const std::string* v = text_member(reply, "version")) version = *v;
  auto note = outdated_note(version);
  if (note) return Outdated{std::move(*note), std::move(*version)};
  return Proved{};
}

}  // namespace

std::string base_url() {
  std::uint64_t port = programs::kDefaultPort;
  if (const char* value = std::getenv("TESSIVAR_ENGINE_PORT"))
    port = ascii::parse_u64(value, 65535).value_or(programs::kDefaultPort);
  return "http://127.0.0.1:" + std::to_string(port);
}

bool proof_matches(std::string_view secret, std::string_view nonce, std::string_view proof) {
  std::string expected = clients::ping_proof(secret, nonce);
  return proof.size() == expected.size() && CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

std::optional<std::string> outdated_note(const std::optional<std::string>& running) {
  if (!running) return std::nullopt;
  std::vector<EngineBuild> builds = installed_builds();
  if (builds.empty()) return std::nullopt;
  auto ran = parse_version(*running);
  auto newest = parse_version(builds.front().version);
  if (!ran || !newest || !(*ran < *newest)) return std::nullopt;
  return "it runs " + *running + " and " + builds.front().version + " is installed";
}

asio::awaitable<PingOutcome> ping(std::string base, std::string app, std::string secret, std::string backend,
                                  ConnectTiming timing) {
  auto client = net::ClientBuilder{}.total_timeout(timing.ping_timeout).build(co_await asio::this_coro::executor);
  if (!client) co_return NotRunning{};
  const std::string nonce = crypto::uuid_v4();
  net::HttpRequest request;
  request.url = base + "/engine/v1/ping?" + net::form_encode({{"app", app}, {"nonce", nonce}});
  auto opened = co_await client->open(std::move(request));
  if (!opened) {
    const net::HttpError& error = opened.error();
    if (error.kind == net::HttpErrorKind::kConnect || error.kind == net::HttpErrorKind::kTimeout)
      co_return NotRunning{};
    co_return Refused{"it did not answer like the Engine (" + error.message + ")"};
  }
  // The status is not looked at: the verdict rests on the body alone.
  auto body = co_await net::read_body(*opened, net::BodyLimits{.deadline = std::nullopt, .max_bytes = kPingBodyCap});
  if (!body) co_return Refused{std::string(kNotTheEngine)};
  auto reply = json::parse(body->bytes);
  if (!reply) co_return Refused{std::string(kNotTheEngine)};
  co_return judge(*reply, secret, nonce, backend);
}

}  // namespace tessivar::connect
