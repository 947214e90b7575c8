/*
 * Stands in for the sign-in service and the backend, so that tests can drive both over loopback. A
 * token request passes through IdentityDouble::handle, which checks the route, then the refusal
 * the test set, then the grant, and only then issues numbered tokens. BackendDouble looks for a
 * scripted answer first and falls back to built-in ones by method and path. In both classes a
 * mutex guards the state shared by the test's calls and the server's handler.
 */
#include "doubles/identity_double.hpp"

#include "doubles/endpoint_doubles.hpp"
#include "doubles/json_fields.hpp"
#include "doubles/test_ca.hpp"

#include "crypto/base64.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <iterator>
#include <thread>

namespace tessivar::doubles {
namespace {

// An absent value becomes JSON null, so the claim's key stays in the token: with no picture set,
// the payload holds "picture":null.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

const char* IdentityDouble::kForbiddenText = "The user has been blocked.";

// The trailing dot leaves an empty third part, so the result still splits on dots into header,
// payload and signature.
std::string unsigned_jwt(const std::string& payload_json) {
  return crypto::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + crypto::base64url_encode(payload_json) + ".";
}

// Returns early with http_ still null when the CA or the certificate can't be had, and ok() then
// gives false. domain(), received() and grants() use http_ unchecked, so ok() must be tested
// before them.
IdentityDouble::IdentityDouble(std::string client_id) : client_id_(std::move(client_id)) {
  const TlsIdentity* ca = shared_test_ca();
  if (ca == nullptr) return;
  ca_ = *ca;
  auto cert = shared_server_cert({"localhost"}, {"127.0.0.1"});
  if (!cert) return;
  http_ = std::make_unique<HttpDouble>([this](const ReceivedRequest& r, Connection& c) { handle(r, c); }, *cert);
}

IdentityDouble::~IdentityDouble() { http_.reset(); }

std::string IdentityDouble::domain() const { return "127.0.0.1:" + std::to_string(http_->port()); }

void IdentityDouble::set_user(IdentityUser user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}
void IdentityDouble::set_expires_in(std::optional<long long> seconds) {
  std::lock_guard lock(mu_);
  expires_in_ = seconds;
}
void IdentityDouble::set_refresh_tokens(bool give) {
  std::lock_guard lock(mu_);
  give_refresh_ = give;
}
void IdentityDouble::set_refusal(Refusal refusal) {
  std::lock_guard lock(mu_);
  refusal_ = refusal;
}
void IdentityDouble::set_issuer(std::optional<std::string> issuer) {
  std::lock_guard lock(mu_);
  issuer_ = std::move(issuer);
}

std::vector<std::string> IdentityDouble::refresh_tokens() const {
  std::lock_guard lock(mu_);
  return refresh_given_;
}
std::vector<std::string> IdentityDouble::access_tokens() const {
  std::lock_guard lock(mu_);
  return access_given_;
}

// Counts from the recorded requests, not the issued tokens, so refused grants count too. Bodies
// that don't parse or aren't objects are passed over.
std::size_t IdentityDouble::grants(std::string_view grant_type) const {
  std::size_t n = 0;
  for (const auto& r : http_->received()) {
    auto body = json::parse(r.body);
    if (r.target == "/oauth/token" && body && body->is_object() && body->value("grant_type", "") == grant_type) ++n;
  }
  return n;
}

void IdentityDouble::handle(const ReceivedRequest& req, Connection& c) {
  const Headers json_type{{"Content-Type", "application/json"}};
  if (req.method != "POST" || req.target != "/oauth/token") {
    c.reply(404, R"({"error":"not_found"})", json_type);
    return;
  }
  auto body = json::parse(req.body);
  // A grant other than "" proves the body is an object, which lets the refresh branch read body->
  // without another check.
  std::string grant = body && body->is_object() ? body->value("grant_type", "") : "";

  // Held to the end, so that one answer is built from one state of the settings; domain(), called
  // further down, takes no lock on mu_ and can't deadlock here.
  std::lock_guard lock(mu_);
  if (refusal_ == Refusal::kHtml502) {
    c.reply(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", {{"Content-Type", "text/html"}});
    return;
  }
  if (refusal_ == Refusal::kForbidden) {
    // The text goes in unescaped, so kForbiddenText must stay free of quotes and backslashes for
    // the body to be valid JSON.
    c.reply(403, std::string(R"({"error":"access_denied","error_description":")") + kForbiddenText + "\"}", json_type);
    return;
  }
  if (grant == "refresh_token") {
    std::string given = body->value("refresh_token", "");
    // Tokens aren't used up: rt-1 still works after a refresh has issued rt-2. kInvalidGrant is
    // looked at only here, so a code exchange still succeeds under it.
    if (refusal_ == Refusal::kInvalidGrant || valid_refresh_.count(given) == 0) {
      c.reply(400, R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})", json_type);
      return;
    }
  } else if (grant != "authorization_code") {
    c.reply(400, R"({"error":"unsupported_grant_type"})", json_type);
    return;
  }

  // Reached by granted requests only. Access and refresh tokens share the number: if refresh
  // tokens are off for the second grant, three grants give at-1, at-2 and at-3 but just rt-1 and
  // rt-3.
  ++counter_;
  std::string access = "at-" + std::to_string(counter_);
  access_given_.push_back(access);
  nlohmann::json answer{{"access_token", access}, {"token_type", "Bearer"}, {"scope", "openid profile email"}};
  if (expires_in_) answer["expires_in"] = *expires_in_;
  if (give_refresh_) {
    std::string refresh = "rt-" + std::to_string(counter_);
    valid_refresh_.insert(refresh);
    refresh_given_.push_back(refresh);
    answer["refresh_token"] = refresh;
  }
  // Only a code exchange gets an identity token; a refresh answer has none. The times are fixed,
  // with exp 36,000 seconds (ten hours) after iat, whatever expires_in says.
  if (grant == "authorization_code") {
    nlohmann::json claims{{"iss", issuer_.value_or("https://" + domain() + "/")},
                          {"aud", client_id_},
                          {"sub", user_.sub},
                          {"name", opt(user_.name)},
                          {"email", opt(user_.email)},
                          {"picture", opt(user_.picture)},
                          {"iat", 1'700'000'000},
                          {"exp", 1'700'036'000}};
    answer["id_token"] = unsigned_jwt(json::write_compact(claims));
  }
  c.reply(200, json::write_compact(answer), json_type);
}

BackendDouble::BackendDouble()
    : http_([this](const ReceivedRequest& req, Connection& c) {
        std::optional<BackendAnswer> scripted;
        {
          std::lock_guard lock(mu_);
          if (auto it = scripted_.find({req.method, req.target}); it != scripted_.end() && !it->second.empty()) {
            // The front answer is copied, and dropped only while another follows, so the last one
            // repeats: a script of A, B answers four requests with A, B, B, B.
            scripted = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
          }
        }
        if (!scripted && req.method == "POST" && req.target == "/models/hosted/v1/chat/completions") {
          hosted_chat(req, c);
          return;
        }
        if (!scripted && req.method == "PUT" && req.target == "/billing/hosted/usage")
          scripted = BackendAnswer{204, ""};
        if (!scripted && req.method == "GET" && req.target == "/account")
          scripted = BackendAnswer{200, std::string(kAccountRecord)};
        BackendAnswer answer = scripted.value_or(BackendAnswer{});
        // The lock is already released, so a slow answer doesn't block set_answer() or another
        // handler on mu_.
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        if (!answer.location.empty()) {
          c.redirect(answer.status, answer.location);
          return;
        }
        Headers headers;
        if (!answer.content_type.empty()) headers.emplace_back("Content-Type", answer.content_type);
        if (answer.chunks.empty()) {
          c.reply(answer.status, answer.body, headers);
          return;
        }
        if (!c.start_chunked(answer.status, headers)) return;
        for (std::size_t i = 0; i < answer.chunks.size(); ++i) {
          // With three chunks, two go out and the connection closes without the end marker; with
          // one chunk, no part of the body is sent.
          if (answer.break_off && i + 1 == answer.chunks.size()) {
            c.close_after();
            return;
          }
          if (!c.chunk(answer.chunks[i])) return;
        }
        if (answer.hold) return hold_stream(c);
        c.end_chunked();
      }) {}

void BackendDouble::hosted_chat(const ReceivedRequest& req, Connection& c) {
  nlohmann::json body = object_or_empty(req.body);
  std::string model = text_of(body, "model", "unknown");
  nlohmann::json usage{{"prompt_tokens", kHostedPromptTokens},
                       {"completion_tokens", kHostedCompletionTokens},
                       {"total_tokens", kHostedPromptTokens + kHostedCompletionTokens}};
  if (!flag(body, "stream")) {
    nlohmann::json answer{
        {"id", "chatcmpl-h1"},
        {"object", "chat.completion"},
        {"created", 1},
        {"model", model},
        {"choices",
         nlohmann::json::array(
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Hi"}}}, {"finish_reason", "stop"}}})},
        {"usage", usage},
        {"tessivar", {{"credits", kHostedWholeCredits}, {"source", "included"}, {"balance", 100}}}};
    c.reply(200, json::write_compact(answer), {{"Content-Type", "application/json"}});
    return;
  }
  // Takes the chunk by value to add the fields the events share. The blank line at the end closes
  // a server-sent event.
  auto event = [&](nlohmann::json chunk) {
    chunk["id"] = "chatcmpl-h1";
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = 1;
    chunk["model"] = model;
    return "data: " + json::write_compact(chunk) + "\n\n";
  };
  // finish is JSON rather than a string, so that nullptr gives "finish_reason":null on a chunk
  // that isn't the last.
  auto content = [](std::string_view text, const nlohmann::json& finish) {
    return nlohmann::json{
        {"choices",
         nlohmann::json::array({{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", finish}}})}};
  };
  bool usage_asked = asks_usage(body);
  if (!c.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
  if (!c.chunk(event(content("H", nullptr))) || !c.chunk(event(content("i", "stop")))) return;
  if (usage_asked && !c.chunk(event({{"choices", nlohmann::json::array()}, {"usage", usage}}))) return;
  nlohmann::json bill{{"choices", nlohmann::json::array()},
                      {"tessivar", {{"credits", kHostedStreamCredits}, {"source", "purchased"}, {"balance", 98.5}}}};
  if (!c.chunk(event(bill)) || !c.chunk("data: [DONE]\n\n")) return;
  c.end_chunked();
}

// Needs an identity whose ok() is true, since domain() reads the port. The values are positional
// and must follow AuthConfig's order.
account::AuthConfig auth_config(const IdentityDouble& identity, const BackendDouble& backend,
                                const std::string& client_id) {
  return {identity.domain(), client_id, "https://api.test", backend.url(), "http://127.0.0.1:9"};
}

// Compares the whole target, so a request with a query string matches only if path has it too.
std::vector<ReceivedRequest> BackendDouble::received(std::string_view path) const {
  std::vector<ReceivedRequest> out;
  for (auto& req : http_.received()) {
    if (req.target == path) out.push_back(std::move(req));
  }
  return out;
}

std::vector<ReceivedRequest> BackendDouble::received_under(std::string_view prefix) const {
  std::vector<ReceivedRequest> out;
  for (auto& req : http_.received()) {
    if (req.target.starts_with(prefix)) out.push_back(std::move(req));
  }
  return out;
}

// Replaces whatever was queued for the route with a single answer, which then repeats.
void BackendDouble::set_answer(const std::string& method, const std::string& path, BackendAnswer answer) {
  std::lock_guard lock(mu_);
  scripted_[{method, path}] = {std::move(answer)};
}

// An empty list leaves an empty queue, which the handler treats as no script.
void BackendDouble::set_answers(const std::string& method, const std::string& path,
                                std::vector<BackendAnswer> answers) {
  std::lock_guard lock(mu_);
  scripted_[{method, path}] =
      std::deque<BackendAnswer>(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void BackendDouble::clear_answer(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  scripted_.erase({method, path});
}

void BackendDouble::set_access_answer(const std::string& method, BackendAnswer answer) {
  set_answer(method, "/custom-endpoint/access", std::move(answer));
}

}  // namespace tessivar::doubles
