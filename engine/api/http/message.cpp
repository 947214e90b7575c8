/*
 * Looks up and replaces header fields, and builds the common kinds of reply. Header names match
 * without regard to ASCII case, and a lookup returns the first match, while a replacement removes
 * every match before adding its own. JSON replies all pass through json_text_reply, including the
 * one made from an ErrorReply, which also keeps a Failure beside the body.
 */
#include "api/http/message.hpp"

#include "api/http/error_reply.hpp"
#include "json/value.hpp"

#include <algorithm>

namespace tessivar::api {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
    case Method::Patch: return "PATCH";
    case Method::Other: return "OTHER";
  }
  return "OTHER";
}

// The pointer aims into the vector, so it must not be used after the headers change. Null means
// absent, while a field without text gives an empty string.
static const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string* Request::header(std::string_view name) const { return find_header(headers, name); }

// An absent name and an empty value both give an empty view.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

const std::string* Reply::header(std::string_view name) const { return find_header(headers, name); }

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control character
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

void replace_header(std::vector<Header>& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return ascii::iequals(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

void Reply::set_header(std::string_view name, std::string value) { replace_header(headers, name, std::move(value)); }

Reply::Reply(const ErrorReply& error) {
  // The extra keys go in first, so code and message win over keys of the same name.
  nlohmann::json inner = error.extra.value_or(nlohmann::json::object());
  inner["code"] = error.code;
  inner["message"] = error.message;
  *this = json_reply(nlohmann::json{{"error", std::move(inner)}}, error.status);
  // Set last, because the assignment above replaces the whole reply, this member included.
  failure = std::make_shared<const Failure>(Failure{failure_kind(error.status), error.code, error.message});
}

Reply json_reply(const nlohmann::json& value, std::uint16_t status) {
  return json_text_reply(status, json::write_compact(value));
}

Reply json_text_reply(std::uint16_t status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back(Header{"content-type", "application/json"});
  return r;
}

Reply text_reply(std::uint16_t status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back(Header{"content-type", "text/plain; charset=utf-8"});
  return r;
}

Reply empty_reply(std::uint16_t status) {
  Reply r;
  r.status = status;
  return r;
}

}  // namespace tessivar::api
