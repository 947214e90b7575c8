// doubles/identity_double: the identity service (an Auth0 tenant) on
// 127.0.0.1 over TLS with a test CA made at start, and the maker's backend
// for /auth/sync. The identity double answers /oauth/token for the
// authorization-code and refresh-token grants with unsigned JWT identity
// tokens, and can be switched to refuse (invalid_grant, 403 with
// error_description, an HTML 502). Point the engine at it with
// TESSIVAR_AUTH0_DOMAIN=domain() and CURL_CA_BUNDLE=ca_file().
#pragma once

#include "account/config.hpp"
#include "doubles/http_double.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessivar::doubles {

// The user a code exchange signs in.
struct IdentityUser {
  std::string sub = "auth0|user-1";
  std::optional<std::string> name = "Ada Lovelace";
  std::optional<std::string> email = "ada@example.com";
  std::optional<std::string> picture;
};

class IdentityDouble {
 public:
  enum class Refusal {
    kNone,
    kInvalidGrant,  // 400 {"error":"invalid_grant"} for refresh grants
    kForbidden,     // 403 {"error":"access_denied","error_description":...}
    kHtml502,       // 502 with an HTML page
  };

  // `client_id` goes into the identity tokens' "aud".
  explicit IdentityDouble(std::string client_id);
  ~IdentityDouble();

  bool ok() const { return http_ != nullptr; }
  std::string domain() const;  // "127.0.0.1:<port>"
  const std::filesystem::path& ca_file() const { return ca_.cert; }

  // What the next answers hold; changes apply to later requests.
  void set_user(IdentityUser user);
  void set_expires_in(std::optional<long long> seconds);  // none: left out
  void set_refresh_tokens(bool give);  // a refresh token with each answer
  void set_refusal(Refusal refusal);
  void set_issuer(std::optional<std::string> issuer);  // default https://<domain>/

  // Refresh tokens handed out (and still accepted), access tokens handed out.
  std::vector<std::string> refresh_tokens() const;
  std::vector<std::string> access_tokens() const;
  std::vector<ReceivedRequest> received() const { return http_->received(); }
  // Requests to /oauth/token with this grant type.
  std::size_t grants(std::string_view grant_type) const;

  static const char* kForbiddenText;

 private:
  void handle(const ReceivedRequest& req, Connection& c);

  std::filesystem::path dir_;
  TlsIdentity ca_;
  std::string client_id_;
  mutable std::mutex mu_;
  IdentityUser user_;
  std::optional<long long> expires_in_ = 3600;
  bool give_refresh_ = true;
  Refusal refusal_ = Refusal::kNone;
  std::optional<std::string> issuer_;
  std::set<std::string> valid_refresh_;
  std::vector<std::string> refresh_given_, access_given_;
  int counter_ = 0;
  std::unique_ptr<HttpDouble> http_;
};

// One scripted answer of the backend; `delay` passes before it is sent.
struct BackendAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

// The maker's backend: answers every request 200 "{}" and records it, but
// /custom-endpoint/access as scripted for its method ("GET", "POST"), and
// the account copies under /custom-endpoint/stored/ as scripted for theirs
// ("PUT", "DELETE").
class BackendDouble {
 public:
  static constexpr std::string_view kStoredPrefix = "/custom-endpoint/stored/";

  BackendDouble();
  std::string url() const { return http_.url(""); }  // "http://127.0.0.1:<port>"
  std::vector<ReceivedRequest> received() const { return http_.received(); }
  // The requests to that path so far.
  std::vector<ReceivedRequest> received(std::string_view path) const;
  // The requests whose raw target starts with `prefix`, in arrival order.
  std::vector<ReceivedRequest> received_under(std::string_view prefix) const;

  void set_access_answer(const std::string& method, BackendAnswer answer);
  // The next account-copy requests of `method` get `answers` in order; the
  // last one stays for every later request. Empty: 200 "{}" again.
  void set_stored_answers(const std::string& method, std::vector<BackendAnswer> answers);

 private:
  BackendAnswer answer_for(const ReceivedRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, BackendAnswer> access_;
  std::map<std::string, std::vector<BackendAnswer>> stored_;
  HttpDouble http_;
};

// Sign-in settings for an engine that signs in at `identity` and calls
// `backend`; the portal is loopback where nothing listens.
account::AuthConfig auth_config(const IdentityDouble& identity, const BackendDouble& backend,
                                const std::string& client_id);

// An identity token as the identity service issues it, without a signature.
std::string unsigned_jwt(const std::string& payload_json);

}  // namespace tessivar::doubles
