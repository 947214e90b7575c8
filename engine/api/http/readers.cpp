#include "api/http/readers.hpp"

#include "crypto/hex.hpp"
#include "json/value.hpp"

namespace tessivar::api {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      int hi = crypto::hex_digit_value(text[i + 1]), lo = crypto::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

bool is_json_content_type(std::string_view content_type) {
  std::string_view mime = content_type.substr(0, content_type.find(';'));
  mime = trim_ows(mime);
  std::string lower;
  for (char c : mime) lower.push_back(ascii_lower(c));
  if (lower == "application/json") return true;
  constexpr std::string_view kPrefix = "application/";
  constexpr std::string_view kSuffix = "+json";
  return lower.size() > kPrefix.size() + kSuffix.size() && lower.starts_with(kPrefix) &&
         lower.ends_with(kSuffix);
}

Reply too_large_refusal() {
  return text_reply(413, "Failed to buffer the request body: length limit exceeded");
}
Reply buffer_refusal(std::string_view cause) {
  return text_reply(400, "Failed to buffer the request body: " + std::string(cause));
}
Reply content_type_refusal() {
  return text_reply(415, "Expected request with `Content-Type: application/json`");
}
Reply syntax_refusal(std::string_view description) {
  return text_reply(400, "Failed to parse the request body as JSON: " + std::string(description));
}
Reply data_refusal(std::string_view description) {
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + std::string(description));
}
Reply query_refusal(std::string_view description) {
  return text_reply(400, "Failed to deserialize query string: " + std::string(description));
}
Reply url_refusal(std::string_view description) {
  return text_reply(400, "Invalid URL: " + std::string(description));
}

Reply json_refusal(const json::Error& error) {
  if (error.kind == json::Error::Kind::Syntax) return syntax_refusal(error.text());
  return data_refusal(error.text());
}

Result<nlohmann::json, Reply> json_value_body(const Request& req) {
  const std::string* type = req.header("content-type");
  if (type == nullptr || !is_json_content_type(*type)) return Err(content_type_refusal());
  auto value = json::parse(req.body);
  if (!value) return Err(json_refusal(value.error()));
  return std::move(*value);
}

const std::optional<std::string>& Query::get(std::string_view field) const {
  static const std::optional<std::string> kAbsent;
  for (const auto& [name, value] : fields_) {
    if (name == field) return value;
  }
  return kAbsent;
}

Result<Query, Reply> read_query(const Request& req, std::initializer_list<std::string_view> fields) {
  Query q;
  for (auto f : fields) q.fields_.emplace_back(std::string(f), std::nullopt);
  std::string_view rest = req.query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    for (auto& [field, slot] : q.fields_) {
      if (field != name) continue;
      if (slot) return Err(query_refusal("duplicate field `" + field + "`"));
      if (!is_valid_utf8(value)) return Err(query_refusal("invalid utf-8 sequence in field `" + field + "`"));
      slot = std::move(value);
    }
  }
  return q;
}

}  // namespace tessivar::api
