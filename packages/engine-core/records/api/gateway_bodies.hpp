// records/api/gateway_bodies: the bodies of the gateway listener and the
// hosted registry's answer. The gateway reads these itself and answers a
// body that does not read in its own error form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::gateway {

struct ImageBody {
  std::optional<std::string> prompt;
  std::optional<std::uint32_t> n;  // 1 when absent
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

}  // namespace tessivar::records::gateway
