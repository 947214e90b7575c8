// readers: what a handler gets from the request beyond the guard: the query
// record, decoded path parameters and the JSON body. A reader that cannot
// give the handler what it declares answers in its place with plain text.
#pragma once

#include "api/http/message.hpp"
#include "base/result.hpp"
#include "json/error.hpp"
#include "json/instances.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessivar::api {

// Paths without a limit of their own accept request bodies up to this size.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// "application/json", or an application type whose subtype ends in "+json";
// parameters after ';' are allowed.
bool is_json_content_type(std::string_view content_type);
// The media type of a Content-Type value: before any ';', trimmed, lower case.
std::string media_type(std::string_view content_type);

// The plain-text refusals of the readers.
Reply too_large_refusal();                          // 413
Reply buffer_refusal(std::string_view cause);       // 400
Reply content_type_refusal();                       // 415
Reply syntax_refusal(std::string_view description); // 400
Reply data_refusal(std::string_view description);   // 422
Reply query_refusal(std::string_view description);  // 400
// A query field as an unsigned number, or the reader's refusal of it.
Result<std::uint64_t, Reply> query_count(std::string_view field, std::string_view text);
Reply url_refusal(std::string_view description);    // 400

// A reader failure as its refusal: Syntax -> 400, Data -> 422.
Reply json_refusal(const json::Error& error);

// The body as a free JSON value.
Result<nlohmann::json, Reply> json_value_body(const Request& req);

// The body read into the record T (one with a json_shape, or nlohmann::json
// for a body that may be any JSON value). Needs a JSON content type; the
// body limit was applied while reading it.
template <class T>
Result<T, Reply> json_body(const Request& req) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return json_value_body(req);
  } else {
    const std::string* type = req.header("content-type");
    if (type == nullptr || !is_json_content_type(*type)) return Err(content_type_refusal());
    auto record = json::read<T>(req.body);
    if (!record) return Err(json_refusal(record.error()));
    return std::move(*record);
  }
}

// For a body that may be left out: no Content-Type at all gives no record;
// with one, the body is read exactly as json_body does (an empty one refused).
template <class T>
Result<std::optional<T>, Reply> optional_json_body(const Request& req) {
  if (req.header("content-type") == nullptr) return std::optional<T>{};
  auto record = json_body<T>(req);
  if (!record) return Err(std::move(record).error());
  return std::optional<T>(std::move(*record));
}

// The declared fields of a query string or a form body, each at most once.
class Query {
 public:
  const std::optional<std::string>& get(std::string_view field) const;

 private:
  friend Result<Query, std::string> read_form(std::string_view, std::initializer_list<std::string_view>);
  std::vector<std::pair<std::string, std::optional<std::string>>> fields_;
};

// Reads application/x-www-form-urlencoded text; other names are ignored, a
// declared one given twice or not UTF-8 is refused with the fault's words.
Result<Query, std::string> read_form(std::string_view text, std::initializer_list<std::string_view> fields);

// Reads the form-encoded query the same way; a fault is the query refusal.
Result<Query, Reply> read_query(const Request& req, std::initializer_list<std::string_view> fields);

}  // namespace tessivar::api
