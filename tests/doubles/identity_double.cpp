#include "doubles/identity_double.hpp"

#include "crypto/base64.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <random>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tessivar::doubles {
namespace {

std::filesystem::path fresh_dir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("tessivar-identity-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

const char* IdentityDouble::kForbiddenText = "The user has been blocked.";

std::string unsigned_jwt(const std::string& payload_json) {
  return crypto::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + crypto::base64url_encode(payload_json) +
         ".";
}

IdentityDouble::IdentityDouble(std::string client_id) : dir_(fresh_dir()), client_id_(std::move(client_id)) {
  auto ca = make_test_ca(dir_);
  if (!ca) return;
  ca_ = *ca;
  auto cert = make_server_cert(dir_, ca_, {"localhost"}, {"127.0.0.1"});
  if (!cert) return;
  http_ = std::make_unique<HttpDouble>([this](const ReceivedRequest& r, Connection& c) { handle(r, c); }, *cert);
}

IdentityDouble::~IdentityDouble() {
  http_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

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
  std::string grant = body && body->is_object() ? body->value("grant_type", "") : "";

  std::lock_guard lock(mu_);
  if (refusal_ == Refusal::kHtml502) {
    c.reply(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", {{"Content-Type", "text/html"}});
    return;
  }
  if (refusal_ == Refusal::kForbidden) {
    c.reply(403, std::string(R"({"error":"access_denied","error_description":")") + kForbiddenText + "\"}", json_type);
    return;
  }
  if (grant == "refresh_token") {
    std::string given = body->value("refresh_token", "");
    if (refusal_ == Refusal::kInvalidGrant || valid_refresh_.count(given) == 0) {
      c.reply(400, R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})", json_type);
      return;
    }
  } else if (grant != "authorization_code") {
    c.reply(400, R"({"error":"unsupported_grant_type"})", json_type);
    return;
  }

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
        BackendAnswer answer = answer_for(req);
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        c.reply(answer.status, answer.body, {{"Content-Type", answer.content_type}});
      }) {}

BackendAnswer BackendDouble::answer_for(const ReceivedRequest& req) {
  std::lock_guard lock(mu_);
  if (req.target == "/custom-endpoint/access") {
    if (auto it = access_.find(req.method); it != access_.end()) return it->second;
  }
  if (req.target.starts_with(kStoredPrefix)) {
    auto it = stored_.find(req.method);
    if (it == stored_.end() || it->second.empty()) return {};
    BackendAnswer answer = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return answer;
  }
  return {};
}

account::AuthConfig auth_config(const IdentityDouble& identity, const BackendDouble& backend,
                                const std::string& client_id) {
  return {identity.domain(), client_id, "https://api.test", backend.url(), "http://127.0.0.1:9"};
}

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

void BackendDouble::set_stored_answers(const std::string& method, std::vector<BackendAnswer> answers) {
  std::lock_guard lock(mu_);
  stored_[method] = std::move(answers);
}

void BackendDouble::set_access_answer(const std::string& method, BackendAnswer answer) {
  std::lock_guard lock(mu_);
  access_[method] = std::move(answer);
}

}  // namespace tessivar::doubles
