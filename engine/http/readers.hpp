// readers: what a handler gets from the request beyond the guard: the query
// record, decoded path parameters and the JSON body. A reader that cannot
// give the handler what it declares answers in its place with plain text.
#pragma once

#include "http/message.hpp"
#include "result.hpp"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::api {

// Paths without a limit of their own accept request bodies up to this size.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

bool is_valid_utf8(std::string_view text);
// Undoes %XX escapes (and '+' as space for form encoding); a '%' that does
// not start an escape stays as it is.
std::string percent_decode(std::string_view text, bool plus_as_space);

// "application/json", or an application type whose subtype ends in "+json";
// parameters after ';' are allowed.
bool is_json_content_type(std::string_view content_type);

// The plain-text refusals of the readers.
Reply too_large_refusal();                          // 413
Reply buffer_refusal(std::string_view cause);       // 400
Reply content_type_refusal();                       // 415
Reply syntax_refusal(std::string_view description); // 400
Reply data_refusal(std::string_view description);   // 422
Reply query_refusal(std::string_view description);  // 400
Reply url_refusal(std::string_view description);    // 400

// The declared fields of a query string, each at most once.
class Query {
 public:
  const std::optional<std::string>& get(std::string_view field) const;

 private:
  friend Result<Query, Reply> read_query(const Request&, std::initializer_list<std::string_view>);
  std::vector<std::pair<std::string, std::optional<std::string>>> fields_;
};

// Reads the form-encoded query; other names are ignored, a declared one
// given twice is refused.
Result<Query, Reply> read_query(const Request& req, std::initializer_list<std::string_view> fields);

}  // namespace tessivar::api
