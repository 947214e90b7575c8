// records/api/gateway_bodies: the bodies of the gateway listener and the
// hosted registry's answer. The gateway reads these itself and answers a
// body that does not read in its own error form.
#pragma once

#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::gateway {

struct ImageBody {
  std::optional<std::string> prompt;
  std::optional<std::uint32_t> n;   // 1 when absent
  std::optional<std::string> size;  // "<w>x<h>" or "auto"
  std::optional<std::string> response_format;
};

struct AuthRequestBody {
  std::string client_id;
  std::optional<std::vector<std::string>> scopes;  // absent: the registered scopes
  std::string code_challenge;
  std::optional<std::string> code_challenge_method;  // absent counts as "S256"
};

struct TokenBody {
  std::string grant_type;
  std::optional<std::string> request_id;
  std::optional<std::string> code_verifier;
  std::optional<std::string> client_id;
  std::optional<std::string> refresh_token;
};

// The payload is the registry's JSON text, byte for byte as signed.
struct Signed {
  std::string payload;
  std::optional<std::string> sig;
};

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const ImageBody*) {
  using T = ImageBody;
  return json::record<T>("ImageBody", json::field("prompt", &T::prompt), json::field("n", &T::n),
                         json::field("size", &T::size), json::field("response_format", &T::response_format));
}
constexpr auto json_shape(const AuthRequestBody*) {
  using T = AuthRequestBody;
  return json::record<T>("AuthRequestBody", json::field("client_id", &T::client_id), json::field("scopes", &T::scopes),
                         json::field("code_challenge", &T::code_challenge),
                         json::field("code_challenge_method", &T::code_challenge_method));
}
constexpr auto json_shape(const TokenBody*) {
  using T = TokenBody;
  return json::record<T>("TokenBody", json::field("grant_type", &T::grant_type),
                         json::field("request_id", &T::request_id), json::field("code_verifier", &T::code_verifier),
                         json::field("client_id", &T::client_id), json::field("refresh_token", &T::refresh_token));
}
constexpr auto json_shape(const Signed*) {
  using T = Signed;
  return json::record<T>("Signed", json::field("payload", &T::payload), json::field("sig", &T::sig));
}

}  // namespace tessivar::records::gateway
