/*
 * Turns the raw text of a request into values for a handler, or into a plain-text Reply that says
 * why it could not. read_form splits, decodes and checks form text; read_query runs it on the
 * query string and wraps its fault as a 400. json_value_body checks the content type before it
 * parses, so a wrong type gives 415 even when the body is broken as well.
 */
#include "api/http/readers.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "net/form.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace tessivar::api {

// Without a ';' find gives npos and substr keeps the whole value. "Application/JSON ;
// charset=utf-8" becomes "application/json".
std::string media_type(std::string_view content_type) {
  return ascii::lower(ascii::trim(content_type.substr(0, content_type.find(';'))));
}

bool is_json_content_type(std::string_view content_type) {
  std::string lower = media_type(content_type);
  if (lower == "application/json") return true;
  constexpr std::string_view kPrefix = "application/";
  constexpr std::string_view kSuffix = "+json";
  // The strict size test demands at least one character between prefix and suffix:
  // "application/+json" is 17 long, exactly 12 + 5, and is refused.
  return lower.size() > kPrefix.size() + kSuffix.size() && lower.starts_with(kPrefix) && lower.ends_with(kSuffix);
}

Reply too_large_refusal() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }
Reply buffer_refusal(std::string_view cause) {
  return text_reply(400, "Failed to buffer the request body: " + std::string(cause));
}
Reply content_type_refusal() { return text_reply(415, "Expected request with `Content-Type: application/json`"); }
Reply syntax_refusal(std::string_view description) {
  return text_reply(400, "Failed to parse the request body as JSON: " + std::string(description));
}
Reply data_refusal(std::string_view description) {
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + std::string(description));
}
Reply query_refusal(std::string_view description) {
  return text_reply(400, "Failed to deserialize query string: " + std::string(description));
}
// from_chars takes neither a sign nor leading blanks here, so "+5" and "-1" are invalid digits. It
// stops at the first non-digit, which is why `end` must reach the end of the text: "12a" stops at
// 'a' and is refused.
Result<std::uint64_t, Reply> query_count(std::string_view field, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  std::string why;
  if (text.empty()) {
    why = "cannot parse integer from empty string";
  } else if (ec == std::errc::result_out_of_range) {
    why = "number too large to fit in target type";
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    why = "invalid digit found in string";
  } else {
    return value;
  }
  return Err(query_refusal(std::string(field) + ": " + why));
}
Reply url_refusal(std::string_view description) { return text_reply(400, "Invalid URL: " + std::string(description)); }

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

// An undeclared field reads the same as a declared one that was not sent. The static empty value
// lets both cases return a reference; a reference to a found field lives only as long as this
// Query.
const std::optional<std::string>& Query::get(std::string_view field) const {
  static const std::optional<std::string> kAbsent;
  for (const auto& [name, value] : fields_) {
    if (name == field) return value;
  }
  return kAbsent;
}

Result<Query, std::string> read_form(std::string_view text, std::initializer_list<std::string_view> fields) {
  Query q;
  // Each declared field gets an empty slot first, so the loop below can tell wanted names from
  // others and a first value from a second.
  for (auto f : fields) q.fields_.emplace_back(std::string(f), std::nullopt);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // The text is split before it is decoded, so an encoded '&' or '=' stays inside its value.
    // Only the first '=' splits: "a=b=c" gives "b=c" for a. A bare "a" gives an empty string,
    // which is still present, unlike a field that was not sent.
    std::string name = net::percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : net::percent_decode(pair.substr(eq + 1), true);
    for (auto& [field, slot] : q.fields_) {
      if (field != name) continue;
      // An empty value fills the slot too, so "a=&a=1" is a duplicate.
      if (slot) return Err("duplicate field `" + field + "`");
      if (!utf8::is_valid(value)) return Err("invalid utf-8 sequence in field `" + field + "`");
      slot = std::move(value);
    }
  }
  return q;
}

Result<Query, Reply> read_query(const Request& req, std::initializer_list<std::string_view> fields) {
  auto q = read_form(req.query, fields);
  if (!q) return Err(query_refusal(q.error()));
  return std::move(*q);
}

}  // namespace tessivar::api
