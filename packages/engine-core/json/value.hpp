// json/value: free JSON values (nlohmann::json as the in-memory tree) read
// from and written to text by our own reader and writer. Objects of a value
// keep their keys in ascending byte order; numbers keep the integer/float
// distinction (number_unsigned / number_integer / number_float).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/error.hpp"

namespace tessivar::json {

// Reads one document into a value: whitespace may surround it, anything else
// after it is "trailing characters"; a key given twice keeps its later value;
// objects and arrays nest at most 127 levels.
Result<nlohmann::json, Error> parse(std::string_view document);

// The reader's words for `found` where a value of another type was wanted:
// "invalid type: <found>, expected <expected>", as the record readers word
// it ("invalid type: integer `5`, expected a string").
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// The compact form: no whitespace at all.
std::string write_compact(const nlohmann::json& value);
// The pretty form: two-space indent, one entry per line, no final line end.
std::string write_pretty(const nlohmann::json& value);
void append_compact(std::string& out, const nlohmann::json& value);
void append_pretty(std::string& out, const nlohmann::json& value);

// utf8::is_valid under the name the record readers use: no overlong forms,
// no surrogates, nothing past U+10FFFF.
// Files that are read as text are checked with it before they are read.
bool valid_utf8(std::string_view text);

// The text form: the text between double quotes, escaped as the writer does.
void append_string(std::string& out, std::string_view text);
std::string string_text(std::string_view text);
// The number form of a float: shortest round-trip digits, ".0" kept on whole
// values, plain from 1e-5 up to below 1e16, else "<d>[.<ddd>]e<exp>";
// NaN and the infinities as null.
void append_number(std::string& out, double value);
// Integers: plain decimal digits.
void append_unsigned(std::string& out, std::uint64_t value);
void append_integer(std::string& out, std::int64_t value);

}  // namespace tessivar::json
