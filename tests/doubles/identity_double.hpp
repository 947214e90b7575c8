// doubles/identity_double: the identity service (an Auth0 tenant) on
// 127.0.0.1 over TLS with the shared test CA (doubles/test_ca), and the
// maker's backend for /auth/sync. The identity double answers /oauth/token for the
// authorization-code and refresh-token grants with unsigned JWT identity
// tokens, and can be switched to refuse (invalid_grant, 403 with
// error_description, an HTML 502). Point the engine at it with
// TESSIVAR_AUTH0_DOMAIN=domain() and CURL_CA_BUNDLE=ca_file().
#pragma once

#include "account/config.hpp"
#include "doubles/http_double.hpp"

#include <chrono>
#include <deque>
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

// One scripted answer of the backend; `delay` passes before it is sent. An
// empty content type sends none. With `chunks`, the body goes out chunked in
// those pieces (`body` unused); `break_off` then ends the connection before
// the last chunk, as a stream that fails half-way; `hold` keeps it open
// after the chunks until the client goes. With `location`, the answer is a
// redirect there with `status` and no body.
struct BackendAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::string> chunks = {};
  bool break_off = false;
  bool hold = false;
  std::string location = {};
};

// What the hosted chat route of the backend double reports when not
// scripted: usage in the stream's last chunk when asked for it, and the
// billing object (credits in the whole answer, in its own chunk when
// streamed).
inline constexpr int kHostedPromptTokens = 13;
inline constexpr int kHostedCompletionTokens = 5;
inline constexpr double kHostedWholeCredits = 2.25;
inline constexpr double kHostedStreamCredits = 1.5;

// The account record GET /account answers unless a test scripts another:
// the main plan, Credits and the included hosted usage.
inline constexpr std::string_view kAccountRecord =
    R"({"quodex":{"plan":"pro","tier":"pro"},"credits":{"balance":2450},)"
    R"("hosted":{"included":{"window":{"used":30,"limit":100,"resetsAt":null},)"
    R"("week":{"used":120,"limit":400,"resetsAt":null},"month":{"used":300,"limit":1000,"resetsAt":null},)"
    R"("veltra":false},"usePurchased":null}})";

// The maker's backend: answers every request 200 "{}" and records it, but
// what a test scripted for a method and path, and by default:
//  - GET /account: kAccountRecord;
//  - POST /models/hosted/v1/chat/completions: a chat answer, whole (with a
//    top-level "tessivar" billing object) or streamed (content chunks, the
//    usage chunk when asked for, then {"choices":[],"tessivar":{...}});
//  - PUT /billing/hosted/usage: 204 with no body.
class BackendDouble {
 public:
  // Where the account keeps its copies of saved custom endpoints.
  static constexpr std::string_view kStoredPrefix = "/custom-endpoint/stored/";

  BackendDouble();
  std::string url() const { return http_.url(""); }  // "http://127.0.0.1:<port>"
  std::vector<ReceivedRequest> received() const { return http_.received(); }
  // The requests to that path so far.
  std::vector<ReceivedRequest> received(std::string_view path) const;
  // The requests whose raw target starts with `prefix`, in arrival order.
  std::vector<ReceivedRequest> received_under(std::string_view prefix) const;

  void set_answer(const std::string& method, const std::string& path, BackendAnswer answer);
  // Answers in turn, one a request; the last one stays.
  void set_answers(const std::string& method, const std::string& path, std::vector<BackendAnswer> answers);
  void clear_answer(const std::string& method, const std::string& path);
  void set_access_answer(const std::string& method, BackendAnswer answer);

 private:
  void hosted_chat(const ReceivedRequest& req, Connection& c);
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::deque<BackendAnswer>> scripted_;
  HttpDouble http_;
};

// Sign-in settings for an engine that signs in at `identity` and calls
// `backend`; the portal is loopback where nothing listens.
account::AuthConfig auth_config(const IdentityDouble& identity, const BackendDouble& backend,
                                const std::string& client_id);

// An identity token as the identity service issues it, without a signature.
std::string unsigned_jwt(const std::string& payload_json);

}  // namespace tessivar::doubles
