// json/reader: the pull reader over a document's bytes. Each entry point
// reads one value of one kind, the way the record layer asks for it, so a
// record is read straight from the text without an intermediate tree.
// Internal to the JSON layer: records use json/record.hpp.
//
// Position rule (the one place that fixes it; Reader::fail_message computes
// it): an error names the line and byte column of position_of(i), where i is
// a byte index into the document; the line is 1 + the line feeds before i,
// the column the bytes between the last line feed before i and i.
// - A fault found on the byte the reader has just consumed uses i = index
//   (the column is that byte's 1-based column; after a line feed, column 0).
// - A fault found on the byte it is looking at without consuming it uses
//   i = min(len, index + 1) (that byte's column; at the end, the last byte's).
// - A value of the wrong type or range is read through first, so its error
//   stands just past it; an array or object found is not entered, so the
//   error stands before its bracket.
// - A string enum's "expected value" (a value that is neither a string nor
//   an object, or an object with no key or a second one) is a data error,
//   placed where the syntax error of that text stands; a scalar there is
//   read through first, so a malformed one is still a syntax error.
// - Data errors of the record layer (missing, duplicate and length errors,
//   errors from a buffered tagged record) are made without a position and
//   stamped with position_of(index) by the innermost enclosing object or
//   array once it has stepped over what follows (white space, and its own
//   closing bracket if that comes next): where the reader stood when it gave
//   up. At the top level the document reader stamps them, just past the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/content.hpp"
#include "json/error.hpp"
#include "json/messages.hpp"

namespace tessivar::json::detail {

enum class Code : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  KeyMustBeAString,
  TrailingComma,
  TrailingCharacters,
  InvalidEscape,
  InvalidUnicode,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  ControlCharacter,
  InvalidNumber,
  NumberOutOfRange,
  RecursionLimit,
};

// A number as the grammar classifies it.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view document) : data_(document.data()), len_(document.size()) {}

  // Every entry point returns false once an error is set; the first error
  // stands and reading stops.
  bool failed() const { return failed_; }
  Error take_error();

  // White space, then the next byte without consuming it; -1 at the end.
  int parse_whitespace() {
    while (index_ < len_) {
      unsigned char c = static_cast<unsigned char>(data_[index_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++index_;
    }
    return -1;
  }
  void eat() { ++index_; }

  // The document is done: only white space may follow.
  bool end();

  // Scalars.
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_unsigned(std::uint64_t max, std::string_view name, std::uint64_t& out);
  bool read_signed(std::string_view name, std::int64_t& out);
  bool read_float(double& out);
  // A free value, depth-limited.
  bool read_any(nlohmann::json& out);
  // A value buffered as content, depth-limited.
  bool read_content(Node& out);
  // Passes over one value, however deep, without recursion.
  bool ignore_value();
  // Null (consumed, returns 1) or something else (returns 0); -1 on error.
  int read_null_or_some();

  // Arrays. begin_seq enters "[" or fails with the invalid-type text.
  bool begin_seq(const Expect& expected);
  // 1: an element follows; 0: the array ends; -1: error.
  int next_element(bool& first);
  // Steps over what follows and the closing bracket; ok says whether the
  // elements were read without error (the first error stands).
  bool end_seq(bool ok);

  // Objects. begin_struct returns '{' or '[' (when allow_seq), 0 on error.
  int begin_struct(const Expect& expected, bool allow_seq);
  bool begin_map(const Expect& expected) { return begin_struct(expected, false) != 0; }
  // 1: a key follows, in `key` (valid until the next read); 0: the object ends; -1: error.
  int next_key(bool& first, std::string_view& key);
  bool object_colon();
  bool end_map(bool ok);

  // A string enum: the word, or the one-key object form; index is the word's.
  bool read_word(std::span<const std::string_view> words, std::size_t& index);
  // A tagged record: the whole object (or array) read into content, and the
  // chosen variant. For the object form, content holds the keys other than
  // the tag in text order; for the array form, the elements after the tag.
  bool read_tagged(const Expect& expected, std::string_view tag, std::span<const std::string_view> words,
                   std::size_t& index, Node& content);

  // A data error without position; the enclosing object or array places it.
  bool fail_data(std::string message);
  // Stamps an error that has no position yet with the current one.
  void fix_position();

 private:
  int peek() const { return index_ < len_ ? static_cast<unsigned char>(data_[index_]) : -1; }
  bool fail(Code code);
  bool fail_peek(Code code);
  bool fail_at(Code code, std::size_t i);
  bool fail_message(Error::Kind kind, std::string message, std::size_t i);
  bool invalid_type_here(const Expect& expected);
  // Names the value at hand for a wrong-type error: a scalar is read
  // through (its syntax errors stand), an array or object is not entered.
  bool read_unexpected(Unexpected& found);
  bool not_a_word(std::size_t i);
  bool parse_ident(const char* rest);
  bool parse_number(bool positive, Number& out);
  bool parse_float_tail(std::size_t start, bool positive, bool nonzero, Number& out);
  bool to_float(std::size_t start, Number& out);
  bool parse_str(std::string_view& out);
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex(std::uint32_t& out);
  bool ignore_str();
  bool ignore_escape();
  bool ignore_number();
  bool enter();
  void leave() { ++remaining_depth_; }
  static constexpr int kClosed = -2, kFailed = -3;
  int next_entry(bool& first, char close, Code comma_or_end, Code eof);
  bool seq_end();
  bool map_end();
  bool read_variant_name(const Expect& expected, std::span<const std::string_view> words, std::size_t& index);
  template <class V>
  bool parse_value(V& out);

  const char* data_;
  std::size_t len_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  bool failed_ = false;
  Error error_;
  std::string scratch_;
};

}  // namespace tessivar::json::detail
