// tessivar-identity-serve: the identity service and the maker's backend as
// loopback doubles, for the browser tests' sign-in, and an OpenAI-style
// custom endpoint signed by the same test CA. Prints one JSON line with what
// the engine needs to sign in there (the identity domain, the test CA's
// file, the backend's address, the client id) and the endpoint's address,
// and serves until standard input closes; the CA's folder goes with it.
// Each line read from standard input scripts one backend answer:
// {"method", "path", "status", "body" (JSON, sent as written)}; the program
// answers "ok" on its own line once the answer is in place.
#include "doubles/endpoint_doubles.hpp"
#include "doubles/identity_double.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  using namespace tessivar;
  constexpr const char* kClientId = "tessivar-front-test";
  doubles::IdentityDouble identity(kClientId);
  if (!identity.ok()) {
    std::fputs("the identity double could not start (no test CA)\n", stderr);
    return 1;
  }
  doubles::BackendDouble backend;
  // Its host is named in TESSIVAR_TEST_PUBLIC_HOSTS by the test that uses it;
  // one model name comes from outside as markup.
  constexpr const char* kEndpointHost = "api.one.example.com";
  doubles::OpenAiEndpointDouble endpoint({kEndpointHost});
  if (!endpoint.ok()) {
    std::fputs("the endpoint double could not start\n", stderr);
    return 1;
  }
  endpoint.set_models_answer(
      {.body = R"({"data":[{"id":"model-a"},{"id":"<img src=x onerror=alert(1)>"}],"object":"list"})"});
  nlohmann::json line = {
      {"domain", identity.domain()},   {"caFile", identity.ca_file().string()},
      {"backendUrl", backend.url()},   {"clientId", kClientId},
      {"endpointHost", kEndpointHost}, {"endpoint", endpoint.address(kEndpointHost)},
  };
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  std::string text;
  while (std::getline(std::cin, text)) {
    auto script = nlohmann::json::parse(text, nullptr, false);
    if (!script.is_object()) continue;
    doubles::BackendAnswer answer;
    answer.status = script.value("status", 200);
    if (script.contains("body")) answer.body = script["body"].dump();
    backend.set_answer(script.value("method", "GET"), script.value("path", "/"), std::move(answer));
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}
