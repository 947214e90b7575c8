// The custom endpoint road's cost per request: sequential chat completions,
// whole and streamed, through the engine to the TLS endpoint double, and
// the same requests straight to the double over one kept TLS connection
// (libcurl, the body and key the engine sends). Both paths keep their
// connections, run interleaved in blocks after a warm-up, and the figure is
// the median (and p99) added per request.
// Usage: custom_road_bench [blocks] [requests per block]
#include "../support/road_engine.hpp"
#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/state.hpp"
#include "doubles/endpoint_doubles.hpp"
#include "json/value.hpp"
#include "llm_api/access.hpp"
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using tessivar::testing::Connection;
using tessivar::testing::RequestSpec;
namespace fs = std::filesystem;

// Has to be the same name in the double's certificate, the saved endpoint and the direct URL,
// because TLS checks the host against the certificate.
constexpr const char* kHost = "api.one.example.com";
constexpr const char* kKey = "sk-bench";
// A fragment without braces, so that each form can wrap it and append its own fields.
const std::string kChat = R"("messages":[{"role":"user","content":"Say hello in a few words."}])";

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One request through the engine on its kept connection.
double through_engine(Connection& c, const std::string& request) {
  return tessivar::bench::timed(c, request, "engine answer");
}

// libcurl's write callback. It must return the full byte count, or libcurl aborts the transfer
// with a write error. The sink grows by the answer's length in filler, and the content itself is
// dropped.
std::size_t drop_body(char*, std::size_t size, std::size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(size * n, 'x');
  return size * n;
}

// The direct path: one easy handle, so libcurl keeps its TLS connection.
class Direct {
 public:
  Direct(const std::string& url, std::uint16_t port, const std::string& ca) {
    easy_ = curl_easy_init();
    // Gives an entry of the form host:port:127.0.0.1. The connection goes to loopback while the
    // URL keeps the real host name for the certificate check.
    resolve_ = curl_slist_append(nullptr, (std::string(kHost) + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    // The list copies each string, so these temporaries may go at the end of the statement.
    headers_ = curl_slist_append(headers_, (std::string("Authorization: Bearer ") + kKey).c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, drop_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink_);
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
  }
  // The handle goes first because it still points at the two lists.
  ~Direct() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(resolve_);
    curl_slist_free_all(headers_);
  }
  // A copy would free the same handle and lists twice, and its handle would still write into the
  // first object's sink_. Declaring this also rules out an implicit move.
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Returns the milliseconds of one exchange, or -1 on failure, the same negative mark that main
  // tests for on the engine's path.
  double post(const std::string& body) {
    sink_.clear();
    // libcurl stores only the pointer, so `body` must outlive the perform call below. The explicit
    // size spares it a strlen.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    auto start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(easy_);
    auto end = std::chrono::steady_clock::now();
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error still counts as CURLE_OK here, so the status needs its own test.
    if (rc != CURLE_OK || status != 200) {
      std::fprintf(stderr, "direct answer %ld: %s\n", status, curl_easy_strerror(rc));
      return -1;
    }
    return ms_between(start, end);
  }

 private:
  CURL* easy_ = nullptr;
  curl_slist* resolve_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string sink_;
};

}  // namespace

int main(int argc, char** argv) {
  // The defaults give 20 x 50 = 1000 timings per path for each form.
  int blocks = argc > 1 ? std::atoi(argv[1]) : 20;
  int per_block = argc > 2 ? std::atoi(argv[2]) : 50;

  char home_template[] = "/tmp/custom-road-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) return 1;
  fs::path home = home_template;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::setenv("TESSIVAR_TEST_OFFLINE", "1", 1);
  // The double's host counts as public and its certificate as trusted.
  ::setenv("TESSIVAR_TEST_PUBLIC_HOSTS", kHost, 1);
  // One CA file serves both paths: the environment variable below passes it on, and Direct takes
  // it as an argument.
  std::string ca = tessivar::doubles::OpenAiEndpointDouble::ca_file().string();
  ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  tessivar::doubles::OpenAiEndpointDouble endpoint({kHost});
  if (!endpoint.ok()) {
    std::fprintf(stderr, "openssl could not make the test certificates\n");
    return 1;
  }

  auto road = tessivar::bench::start_road_engine(4);
  if (!road) return 1;
  const std::uint16_t port = road->port;
  const std::string& secret = road->secret;
  const auto& state = road->state;
  // Applies an approving answer by hand, and the stamp below records the check as made now.
  tessivar::active_model::apply_access_answer(
      *state->models, tessivar::json::parse(R"({"status":"approved","anyEndpoint":true})").value());
  state->custom_access_checked_at->stamp();
  tessivar::active_model::SaveEndpointInput in;
  // The engine is given the base only; the direct path spells out /v1/chat/completions under the
  // same host.
  in.base_url = endpoint.address(kHost, "/v1");
  in.model = "gpt-bench";
  in.protocol = tessivar::active_model::Protocol::OpenAi;
  in.api_key = kKey;
  auto id = tessivar::active_model::save_custom_endpoint(*state->models, in);
  // The order matters: `id` is dereferenced only once it is known to hold a value.
  if (!id || !tessivar::active_model::use_custom_endpoint(*state->models, *id)) {
    std::fprintf(stderr, "the endpoint could not be saved\n");
    return 1;
  }

  struct Form {
    const char* name;
    std::string app_body;
  };
  const std::vector<Form> forms{{"whole", "{" + kChat + "}"}, {"streamed", "{" + kChat + ",\"stream\":true}"}};
  // Built once outside the loop, so both forms share its connection, while the engine's client
  // connection is opened anew for each form.
  Direct direct(endpoint.address(kHost, "/v1/chat/completions"), endpoint.port(), ca);
  std::printf("form      path     median_ms  p99_ms\n");
  for (const Form& form : forms) {
    std::string via_engine = tessivar::testing::render(
        RequestSpec{"POST", "/v1/chat/completions", secret, {{"Content-Type", "application/json"}}, form.app_body, {}},
        port);
    Connection engine(port);
    if (through_engine(engine, via_engine) < 0) {
      std::fprintf(stderr, "the first request failed\n");
      return 1;
    }
    // What the engine sent the endpoint, sent straight to it.
    std::string sent = endpoint.received().back().body;
    // Fifty requests on each path before timing, so connection set-up and the TLS handshake stay
    // out of the samples.
    for (int i = 0; i < 50; ++i) {
      if (through_engine(engine, via_engine) < 0 || direct.post(sent) < 0) {
        std::fprintf(stderr, "warm-up request failed\n");
        return 1;
      }
    }
    std::vector<double> through, straight;
    for (int b = 0; b < blocks; ++b) {
      // A failure is stored as a negative time and does not stop the block; the test after the
      // loops catches it.
      for (int i = 0; i < per_block; ++i) through.push_back(through_engine(engine, via_engine));
      for (int i = 0; i < per_block; ++i) straight.push_back(direct.post(sent));
    }
    // One failed request ends the run, since a negative time would pull the median and p99 down.
    auto failed = [](double t) { return t < 0; };
    if (std::any_of(through.begin(), through.end(), failed) || std::any_of(straight.begin(), straight.end(), failed))
      return 1;
    tessivar::bench::print_pair(form.name, through, straight);
  }
  // Shows whether connections were really kept: a count that grows with the number of requests
  // would mean reconnects inside the timings.
  std::printf("connections the double accepted: %d\n", endpoint.connections());

  road->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  road->finish();
  std::error_code ec;
  // Runs after the engine has finished, and the error_code form keeps a failed removal from
  // throwing.
  fs::remove_all(home, ec);
  // _exit skips the usual flushing of stdio, so without this a redirected report could be lost.
  std::fflush(nullptr);
  // Ends the process without running the destructors of main's locals or of static objects.
  _exit(0);
}
